cmake_minimum_required(VERSION 3.25)

# Fails unless every DLL the program EXE imports is one that Windows ships.
# Usage: cmake -DOBJDUMP=x86_64-w64-mingw32-objdump -DEXE=tarvok.exe -P check_imports.cmake
#
# The DLLs of Windows itself that a MinGW-w64 program may reach: the kernel
# and native layer, the C runtime (the old msvcrt and the universal one with
# its api-ms-win-* forwarders), and the usual system libraries. The GCC
# runtime (libstdc++-6, libgcc_s_seh-1, libwinpthread-1) must be linked in.
set(system_dlls
  kernel32.dll kernelbase.dll ntdll.dll msvcrt.dll ucrtbase.dll advapi32.dll user32.dll gdi32.dll
  shell32.dll shlwapi.dll ole32.dll oleaut32.dll ws2_32.dll bcrypt.dll crypt32.dll secur32.dll
  userenv.dll version.dll rpcrt4.dll)
set(system_dll_patterns "^api-ms-win-(crt|core)-[a-z0-9-]+\\.dll$")

execute_process(COMMAND ${OBJDUMP} -p ${EXE} RESULT_VARIABLE status OUTPUT_VARIABLE dump ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${EXE} failed (${status}): ${errors}")
endif()
string(REGEX MATCHALL "DLL Name: [^\r\n]+" lines "${dump}")
if(NOT lines)
  message(FATAL_ERROR "${OBJDUMP} lists no imported DLL for ${EXE}")
endif()
set(foreign "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^DLL Name: *" "" dll "${line}")
  string(STRIP "${dll}" dll)
  string(TOLOWER "${dll}" name)
  message(STATUS "imports ${dll}")
  if(NOT name IN_LIST system_dlls AND NOT name MATCHES "${system_dll_patterns}")
    list(APPEND foreign "${dll}")
  endif()
endforeach()
if(foreign)
  message(FATAL_ERROR "${EXE} needs DLLs that Windows does not ship: ${foreign}")
endif()
