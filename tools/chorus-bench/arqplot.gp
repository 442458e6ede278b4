# Net throughput of ARQ sessions against the best one-way sending, from arq.csv:
#   gnuplot -e "in='build/bench-results'; out='docs'" tools/bench/arqplot.gp
# arq.csv columns: 1 channel, 2 snr_db, 3 bytes, 4 arq_complete (all
# sessions), 5 arq_session_s (their mean), 6 arq_file_s, 7 arq_bps (bytes
# over the mean session), 8 bursts, 9 repair_bursts (of all sessions),
# 10 oneway_complete, 11 oneway_s, 12 oneway_bps (the best setting that
# completes the file on every seed), 13 oneway_setting, 14 ratio,
# 15 sessions, 16 completed, 17 slowest_bps
set datafile separator ','
csv = in.'/arq.csv'
pick(c, col) = strcol(1) eq c ? column(col) : NaN
set style line 1 lc rgb '#1f77b4' lw 2 pt 7 ps 0.8
set style line 2 lc rgb '#ff7f0e' lw 2 pt 5 ps 0.8
set style line 3 lc rgb '#2ca02c' lw 2 pt 9 ps 0.9
set grid lc rgb '#dddddd'
set xlabel 'S/N in 3000 Hz (dB)'
set ylabel 'net throughput of a 20 kB file (bit/s)'
set yrange [0:*]
set key top left
do for [fmt in "svg png"] {
    if (fmt eq "svg") {
        set terminal svg size 800,520 dynamic font "sans,13" background rgb 'white'
    } else {
        set terminal pngcairo size 800,520 font "sans,10" background rgb 'white'
    }
    set output out.'/arq_throughput.'.fmt
    set title 'ARQ session (solid) against the best one-way setting (dashed)'
    plot csv skip 1 using 2:(pick("none", 7)) with linespoints ls 1 title 'ARQ, AWGN', \
         csv skip 1 using 2:(pick("moderate", 7)) with linespoints ls 2 title 'ARQ, moderate fading', \
         csv skip 1 using 2:(pick("poor", 7)) with linespoints ls 3 title 'ARQ, poor fading', \
         csv skip 1 using 2:(pick("none", 12)) with linespoints ls 1 dt 2 title 'best one way, AWGN', \
         csv skip 1 using 2:(pick("moderate", 12)) with linespoints ls 2 dt 2 title 'best one way, moderate', \
         csv skip 1 using 2:(pick("poor", 12)) with linespoints ls 3 dt 2 title 'best one way, poor'
    unset output
}
