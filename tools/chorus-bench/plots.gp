# Plots of docs/performance.md from the bench's CSV.
#   gnuplot -e "in='build/bench-results'; out='docs'" tools/bench/plots.gp
# Every figure is written twice: SVG for the page, PNG for quick viewing.
#
# sweep.csv columns: 1 sweep, 2 channel, 3 fectype, 4 depth, 5 freq_hz,
# 6 clock_ppm, 7 snr_db, 8 ebn0_db, 9 info_bps, 10 transmissions, 11 locked,
# 12 frames_sent, 13 frames_ok, 14 fsr, 15 fsr_lo, 16 fsr_hi,
# 17 bits_compared, 18 bit_errors, 19 ber, 20 ber_lo, 21 ber_hi,
# 22 bits_missing, 23 lock_median_s, 24 lock_p90_s, 25 air_s, 26 net_bps,
# 27 clipped, 28 mode, 29 rx_cpu_s

set datafile separator ','
set datafile missing 'nan'
set key autotitle columnhead
csv = in.'/sweep.csv'
theory = in.'/theory.csv'

# Rows of one curve: sweep s, channel c, fectype f, frequency and clock offset.
row(s, c, f, hz, ppm) = strcol(1) eq s && strcol(2) eq c && column(3) == f && column(5) == hz && column(6) == ppm
# Points without a single error have no place on a log axis.
ber(s, c, f) = row(s, c, f, 0, 0) && column(18) > 0 ? column(19) : NaN
fsr(s, c, f, hz, ppm) = row(s, c, f, hz, ppm) ? column(14) : NaN
# Robust mode's curve of one rate on one channel.
robustfsr(m, c) = strcol(1) eq 'robust' && strcol(2) eq c && strcol(28) eq m ? column(14) : NaN
codename(f) = f == 0 ? "no code (raw bits)" : f == 1 ? "Hamming (15,11)" : f == 2 ? "BCH (15,7)" : "Reed-Muller (15,5)"

set style line 1 lc rgb '#1f77b4' lw 2 pt 7 ps 0.7
set style line 2 lc rgb '#ff7f0e' lw 2 pt 5 ps 0.7
set style line 3 lc rgb '#2ca02c' lw 2 pt 9 ps 0.8
set style line 4 lc rgb '#d62728' lw 2 pt 13 ps 0.8
set style line 9 lc rgb '#555555' lw 1.5 dt 2
set grid lc rgb '#dddddd'
set key noautotitle

do for [fmt in "svg png"] {
    if (fmt eq "svg") {
        set terminal svg size 800,520 dynamic font "sans,13" background rgb 'white'
    } else {
        set terminal pngcairo size 800,520 font "sans,10" background rgb 'white'
    }

    # Bit error rate against S/N, one figure per channel.
    do for [c in "awgn moderate poor"] {
        set output sprintf('%s/ber_%s.%s', out, c, fmt)
        set title sprintf('Bit error rate, %s channel (raw bits and after the code)', c eq 'awgn' ? 'AWGN' : c.' fading')
        set xlabel 'S/N in 3000 Hz (dB)'
        set ylabel 'bit error rate'
        set logscale y
        set format y '10^{%L}'
        set yrange [1e-6:0.5]
        if (c eq 'awgn') { set xrange [-4:16] } else { set xrange [-1:41] }
        set key top right
        plot theory using 1:3 with lines ls 9 title 'theory: differential QPSK, AWGN', \
             for [f=0:3] csv using 7:(ber('snr', c, f)):20:21 with yerrorlines ls (f+1) title codename(f)
        unset logscale y
        set format y '%g'
    }

    # Frame success against S/N, one figure per channel.
    do for [c in "awgn moderate poor"] {
        set output sprintf('%s/frames_%s.%s', out, c, fmt)
        set title sprintf('64-byte HDLC frames received, %s channel', c eq 'awgn' ? 'AWGN' : c.' fading')
        set xlabel 'S/N in 3000 Hz (dB)'
        set ylabel 'frame success'
        set yrange [0:1.02]
        if (c eq 'awgn') { set xrange [-3:15] } else { set xrange [-1:41] }
        set key bottom right
        plot 0.9 with lines ls 9 title '90 %', \
             for [f=0:3] csv using 7:(fsr('snr', c, f, 0, 0)):15:16 with yerrorlines ls (f+1) title codename(f), \
             for [m in "robust robust-strong robust-slow"] csv using 7:(robustfsr(m, c)) with linespoints lw 2 dt 2 title m
    }

    # Frame success against frequency and clock offset at fixed S/N.
    set output sprintf('%s/offset_freq.%s', out, fmt)
    set title 'Frame success against frequency offset (AWGN, 8 dB, Reed-Muller, depth 8)'
    set xlabel 'frequency offset (Hz)'
    set ylabel 'frame success'
    set yrange [0:1.02]
    set xrange [-105:105]
    set key bottom center
    plot csv using 5:(strcol(1) eq 'freq' ? column(14) : NaN):15:16 with yerrorlines ls 1 title 'measured'

    set output sprintf('%s/offset_clock.%s', out, fmt)
    set title 'Frame success against clock offset (AWGN, 8 dB, Reed-Muller, depth 8)'
    set xlabel 'clock offset (ppm): received samples per sent sample, less 1'
    set xrange [-520:520]
    plot csv using 6:(strcol(1) eq 'clock' ? column(14) : NaN):15:16 with yerrorlines ls 1 title 'measured'

    # S/N curves with offsets against the curve without.
    set output sprintf('%s/offset_snr.%s', out, fmt)
    set title 'Frame success with offsets (AWGN, Reed-Muller, depth 8)'
    set xlabel 'S/N in 3000 Hz (dB)'
    set xrange [-3:11]
    set key bottom right
    plot 0.9 with lines ls 9 title '90 %', \
         csv using 7:(fsr('snr', 'awgn', 3, 0, 0)) with linespoints ls 1 lw 3 title 'no offset', \
         csv using 7:(fsr('freq_snr', 'awgn', 3, -40, 0)) with linespoints ls 2 title '−40 Hz', \
         csv using 7:(fsr('freq_snr', 'awgn', 3, 40, 0)) with linespoints ls 2 dt 2 title '+40 Hz', \
         csv using 7:(fsr('clock_snr', 'awgn', 3, 0, -200)) with linespoints ls 3 title '−200 ppm', \
         csv using 7:(fsr('clock_snr', 'awgn', 3, 0, 200)) with linespoints ls 3 dt 2 title '+200 ppm'

    # Time from the start of a transmission to preamble lock.
    set output sprintf('%s/acquisition.%s', out, fmt)
    set title 'Acquisition: start of transmission to preamble lock (AWGN)'
    set xlabel 'S/N in 3000 Hz (dB)'
    set ylabel 'seconds'
    set xrange [-3:15]
    set yrange [0:*]
    set y2label 'transmissions locked'
    set y2range [0:1.02]
    set y2tics
    set ytics nomirror
    set key center right
    plot csv using 7:(row('snr', 'awgn', 3, 0, 0) ? column(23) : NaN) with linespoints ls 1 title 'median', \
         csv using 7:(row('snr', 'awgn', 3, 0, 0) ? column(24) : NaN) with linespoints ls 2 title '90th percentile', \
         csv using 7:(row('snr', 'awgn', 3, 0, 0) ? column(11)/column(10) : NaN) axes x1y2 with linespoints ls 9 title 'share locked (right)'
    unset y2tics
    unset y2label
    set ytics mirror
}
