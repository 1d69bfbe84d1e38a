@echo off
rem The exit status of a failed run as a batch file sees it.
tarvok.exe no-such.arc 2>nul
echo level=%ERRORLEVEL%
if errorlevel 1 (echo errorlevel 1 fires) else (echo errorlevel 1 does not fire)
if %ERRORLEVEL% neq 0 (echo neq 0 fires) else (echo neq 0 does not fire)
