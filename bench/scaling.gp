# Line chart of the CPU sweep: tarvok's median extraction time against the
# number of CPUs it may use (taskset -c), one line per workload, and the
# baseline's median on one CPU as an open mark of the same colour. Called by
# bench/run.sh with datafile (columns: CPUs, then one per workload), basefile
# (the baseline's row, or '' without a baseline), outfile, workloads (the
# number of workload columns) and cpus (the CPU counts, e.g. "1 2 4 8 15").
if (!exists("workloads")) workloads = 3
if (!exists("basefile")) basefile = ''
if (!exists("cpus")) cpus = "1 2 4 8 16"
maxcpus = int(word(cpus, words(cpus)))
set terminal pngcairo size 1000,500 font ",11" noenhanced
set output outfile
set title "tarvok median extraction time against CPUs (lower is faster)"
set logscale x 2
set xrange [0.8:maxcpus * 1.25]
set xtics nomirror ()
do for [i=1:words(cpus)] { set xtics add (word(cpus, i) int(word(cpus, i))) }
set yrange [0:*]
set ylabel "median time (s)"
set xlabel "CPUs (taskset -c)"
set grid xtics ytics
set key inside right top vertical opaque box
if (strlen(basefile) > 0) {
  plot for [i=2:workloads + 1] datafile using 1:i with linespoints linewidth 2 pointtype 7 linecolor i \
         title columnheader(i), \
       for [i=2:workloads + 1] basefile using 1:i with points pointtype 6 pointsize 2.5 linewidth 2 \
         linecolor i title columnheader(i)
} else {
  plot for [i=2:workloads + 1] datafile using 1:i with linespoints linewidth 2 pointtype 7 linecolor i \
         title columnheader(i)
}
