# Bar chart of the benchmark: median extraction time of each tool relative to
# tarvok's, per workload. Called by bench/run.sh with datafile and outfile
# set, and with tools (the number of tools, the data's columns after the
# first) and workloads (the number of data rows: the warm workloads, then,
# if timed, the cold ones, labelled "WORKLOAD (cold)").
if (!exists("tools")) tools = 4
if (!exists("workloads")) workloads = 4
# Wider with more workloads, so the clusters keep their width.
width = workloads > 5 ? 1000 + 150 * (workloads - 5) : 1000
set terminal pngcairo size width,500 font ",11" noenhanced
set output outfile
set title "Median extraction time relative to tarvok (lower is faster)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set key outside bottom center horizontal
set yrange [0:*]
set ylabel "time / tarvok's time"
set grid ytics
set xtics nomirror
set xrange [-0.6:workloads - 0.4]
plot for [i=2:tools + 1] datafile using i:xtic(1) title columnheader(i), \
     1 with lines dashtype 2 linecolor rgb "black" notitle
