/*
 * Draws a recording's spectrum lines as a PNG in memory with Cairo. waterfall_png first reduces
 * the lines to a bounded number of rows, then fills a Layout that every drawing step uses to turn
 * frequency and time into pixels. The levels are written straight into the surface's memory; axes,
 * tone grid and receptions are then drawn over them through the Cairo context. Drawing errors are
 * not checked step by step, since the context keeps its first error until the check at the end.
 */
#include "station/waterfallimage.h"

#include <cairo.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <stdexcept>

#include "base/error.h"
#include "base/textformat.h"

namespace chorus {

namespace {

constexpr int left_margin = 64;    // time labels
constexpr int top_margin = 56;     // title, frequency labels, tone grid
constexpr int right_margin = 150;  // reception labels
constexpr int bottom_margin = 8;
constexpr int target_width = 800;
// One row is one pixel high, so this bounds the height of the picture and its memory, however long
// the recording.
constexpr std::size_t max_rows = 1600;

struct Rgb {
    double r, g, b;
};

// Dark blue noise, through cyan and yellow, to white for the strongest.
Rgb palette(double x) {
    static constexpr std::array<Rgb, 5> stops = {
        {{0.0, 0.0, 0.08}, {0.0, 0.2, 0.6}, {0.0, 0.8, 0.8}, {1.0, 0.9, 0.0}, {1.0, 1.0, 1.0}}};
    // Scales x to 0..4, a position among the five stops. For x = 0.6 that is 2.4: stop 2 and 0.4
    // of the way to stop 3, giving (0.4, 0.84, 0.48).
    x = std::clamp(x, 0.0, 1.0) * (stops.size() - 1);
    // Capped at the last but one stop, so that x = 1 reads stops 3 and 4 with f = 1 and not past
    // the array.
    const auto i = std::min(static_cast<std::size_t>(x), stops.size() - 2);
    const double f = x - static_cast<double>(i);
    const Rgb &a = stops[i], &b = stops[i + 1];
    return {a.r + f * (b.r - a.r), a.g + f * (b.g - a.g), a.b + f * (b.b - a.b)};
}

// The colour scale: from a little above the noise floor (the 20th
// percentile of every level) to the strongest level seen.
std::pair<double, double> level_range(const std::vector<SpectrumLine> &lines) {
    // Takes the original lines, not the reduced rows, whose maxima would raise the floor. There
    // must be at least one level; waterfall_png checks that before drawing.
    std::vector<float> all;
    for (const auto &l : lines) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    const double floor = all[all.size() / 5];
    // At least 30 dB of range, so that a recording of plain noise is not stretched over all
    // colours and the division in paint_levels has no zero divisor. A floor of -90 with a
    // strongest level of -75 gives a top of -60.
    const double top = std::max(static_cast<double>(all.back()), floor + 30);
    return {floor, top};
}

// Rows of the picture: the lines, or the strongest of each run of lines
// when a long recording has more than fit.
std::vector<SpectrumLine> rows_of(const std::vector<SpectrumLine> &lines, std::size_t &per_row) {
    // Rounds up: 1600 lines keep one line per row, 1601 lines give two per row and 801 rows, the
    // last made of a single line. The caller needs per_row to scale the time axis.
    per_row = (lines.size() + max_rows - 1) / max_rows;
    if (per_row <= 1) {
        per_row = 1;
        return lines;
    }
    std::vector<SpectrumLine> rows;
    for (std::size_t at = 0; at < lines.size(); at += per_row) {
        SpectrumLine row = lines[at];
        // Keeping the maximum lets a short signal survive the reduction, where a mean would fade
        // it. All lines must be as long as the first of their run.
        for (std::size_t j = at + 1; j < std::min(lines.size(), at + per_row); ++j)
            for (std::size_t k = 0; k < row.size(); ++k) row[k] = std::max(row[k], lines[j][k]);
        rows.push_back(std::move(row));
    }
    return rows;
}

// Cairo hands over the PNG in pieces, in order; closure is the vector that collects them.
cairo_status_t append(void *closure, const unsigned char *data, unsigned int length) {
    auto *out = static_cast<std::vector<uint8_t> *>(closure);
    out->insert(out->end(), data, data + length);
    return CAIRO_STATUS_SUCCESS;
}

// Where things go on the picture: the plot's size and the place of a
// frequency and of a time.
struct Layout {
    int bins;
    int px;  // pixels per bin
    int plot_w, plot_h;
    double bin_hz;
    // Time covered by one pixel row, which is several spectrum lines when the recording was
    // reduced.
    double row_seconds;
    // The middle of the bin's stripe, with bin 0 at 0 Hz. With 10 Hz bins of 3 pixels, 500 Hz lies
    // at 64 + 150 + 1.5 = 215.5.
    double x_of(double hz) const { return left_margin + hz / bin_hz * px + px / 2.0; }
    double y_of(double s) const { return top_margin + s / row_seconds; }
    double plot_top() const { return top_margin; }
    double plot_bottom() const { return top_margin + plot_h; }
};

// The waterfall, pixel by pixel.
void paint_levels(cairo_surface_t *surface, const Layout &at, const std::vector<SpectrumLine> &rows,
                  const std::vector<SpectrumLine> &lines) {
    // Cairo requires a flush before its pixels are touched directly and mark_dirty afterwards, or
    // later drawing may work from stale contents.
    cairo_surface_flush(surface);
    unsigned char *data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const auto [floor, top] = level_range(lines);
    for (int y = 0; y < at.plot_h; ++y) {
        // The stride is in bytes and may exceed the width, so the row is found on the byte pointer
        // before the cast to pixels.
        auto *row = reinterpret_cast<uint32_t *>(data + (top_margin + y) * stride);
        const auto &line = rows[static_cast<std::size_t>(y)];
        for (int b = 0; b < at.bins; ++b) {
            const Rgb c = palette((line[static_cast<std::size_t>(b)] - floor) / (top - floor));
            // RGB24 holds a pixel in a 32-bit word of the machine's byte order, red in bits 16 to
            // 23, green below it, then blue; the top byte is unused.
            const uint32_t pixel = static_cast<uint32_t>(c.r * 255) << 16 |
                                   static_cast<uint32_t>(c.g * 255) << 8 |
                                   static_cast<uint32_t>(c.b * 255);
            for (int i = 0; i < at.px; ++i) row[left_margin + b * at.px + i] = pixel;
        }
    }
    cairo_surface_mark_dirty(surface);
}

// Title, frequency axis every 500 Hz, time axis every few seconds.
void draw_axes(cairo_t *cr, const Layout &at, const Waterfall &w) {
    cairo_set_source_rgb(cr, 0.9, 0.9, 0.9);
    cairo_move_to(cr, left_margin, 14);
    cairo_show_text(cr, w.title.c_str());
    const double top_hz = (at.bins - 1) * w.bin_hz;
    // The small allowance keeps the last label when rounding leaves top_hz a hair under a multiple
    // of 500.
    for (double hz = 0; hz <= top_hz + 1e-9; hz += 500) {
        cairo_move_to(cr, at.x_of(hz) - 12, 30);
        cairo_show_text(cr, formatted("%.0f", hz).c_str());
    }
    cairo_move_to(cr, 6, 30);
    cairo_show_text(cr, "Hz");
    const double total_s = static_cast<double>(w.lines.size()) * w.line_seconds;
    // Longer recordings get wider steps to keep the labels apart: 45 s is marked every 5 s, from 0
    // to 40.
    const double tick_s = total_s > 600 ? 60 : total_s > 120 ? 10 : total_s > 30 ? 5 : 1;
    for (double s = 0; s < total_s; s += tick_s) {
        cairo_move_to(cr, 6, at.y_of(s) + 4);
        cairo_show_text(cr, formatted("%.0f s", s).c_str());
        cairo_move_to(cr, left_margin - 6, at.y_of(s));
        cairo_line_to(cr, left_margin, at.y_of(s));
    }
    // Draws all the time ticks gathered in the loop at once; they share one colour.
    cairo_stroke(cr);
}

// The tone grid: a tick per data tone, longer and orange for the tune
// tones; the band edges as faint lines down the waterfall.
void draw_tone_grid(cairo_t *cr, const Layout &at, const ToneGrid &grid) {
    for (std::size_t k = 0; k < grid.tone_hz.size(); ++k) {
        const bool tune = grid.tune[k];
        cairo_set_source_rgb(cr, tune ? 1.0 : 0.7, tune ? 0.55 : 0.7, tune ? 0.1 : 0.7);
        cairo_move_to(cr, at.x_of(grid.tone_hz[k]), at.plot_top() - (tune ? 16 : 10));
        cairo_line_to(cr, at.x_of(grid.tone_hz[k]), at.plot_top() - 2);
        // Stroked tone by tone, because a stroke uses the colour set at that moment for the whole
        // path.
        cairo_stroke(cr);
    }
    const double dashes[] = {3, 5};
    cairo_set_dash(cr, dashes, 2, 0);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.35);
    for (double edge : {grid.bottom_hz, grid.top_hz}) {
        cairo_move_to(cr, at.x_of(edge), at.plot_top());
        cairo_line_to(cr, at.x_of(edge), at.plot_bottom());
    }
    cairo_stroke(cr);
    // Back to solid lines, or the reception brackets drawn next would be dashed too.
    cairo_set_dash(cr, nullptr, 0, 0);
}

// Each reception: a bracket on the right over its time, and the tones
// where they were heard (nominal plus the measured offset) ticked at its
// start.
void draw_receptions(cairo_t *cr, const Layout &at, const Waterfall &w) {
    for (const auto &r : w.receptions) {
        // At least 2 pixels high, so that a very short reception still shows.
        const double y0 = at.y_of(r.from_s), y1 = std::max(at.y_of(r.to_s), y0 + 2);
        // Green for a reception that locked, red for one that did not.
        cairo_set_source_rgb(cr, r.locked ? 0.3 : 0.9, r.locked ? 1.0 : 0.3, 0.3);
        const double xr = left_margin + at.plot_w + 6;
        cairo_move_to(cr, xr + 4, y0);
        cairo_line_to(cr, xr, y0);
        cairo_line_to(cr, xr, y1);
        cairo_line_to(cr, xr + 4, y1);
        cairo_stroke(cr);
        // Falls back to the grid's tones when the reception names none of its own.
        for (double hz : r.tone_hz.empty() ? w.grid.tone_hz : r.tone_hz) {
            cairo_move_to(cr, at.x_of(hz + r.offset_hz), y0 - 6);
            cairo_line_to(cr, at.x_of(hz + r.offset_hz), y0);
        }
        cairo_stroke(cr);
        cairo_move_to(cr, xr + 8, y0 + 10);
        cairo_show_text(cr, r.locked ? formatted("locked %+.1f Hz", r.offset_hz).c_str()
                                     : "tune tones, no lock");
    }
}

}  // namespace

std::vector<uint8_t> waterfall_png(const Waterfall &w) {
    // Must come first: the layout divides by the number of bins and level_range indexes into the
    // levels. Only the first line is measured; the others are taken to be equally long.
    if (w.lines.empty() || w.lines[0].empty())
        throw Error("no audio to draw (the recording is shorter than one line)");
    std::size_t per_row = 1;
    const auto rows = rows_of(w.lines, per_row);
    Layout at;
    at.bins = static_cast<int>(w.lines[0].size());
    // Whole pixels per bin, so the plot is seldom exactly 800 wide: 300 bins get 2 pixels each,
    // 600 in all, and with more than 800 bins each gets 1 and the plot grows wider.
    at.px = std::max(1, target_width / at.bins);
    at.plot_w = at.bins * at.px;
    at.plot_h = static_cast<int>(rows.size());
    at.bin_hz = w.bin_hz;
    at.row_seconds = w.line_seconds * static_cast<double>(per_row);
    const int width = left_margin + at.plot_w + right_margin;
    const int height = top_margin + at.plot_h + bottom_margin;

    std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height), cairo_surface_destroy);
    // Declared after the surface, so the context is released before the surface it draws on.
    std::unique_ptr<cairo_t, decltype(&cairo_destroy)> owner(cairo_create(surface.get()),
                                                             cairo_destroy);
    cairo_t *cr = owner.get();
    cairo_set_source_rgb(cr, 0.12, 0.12, 0.14);
    cairo_paint(cr);
    // Before the axes and marks, because it overwrites the plot's pixels and would wipe out
    // anything drawn there.
    paint_levels(surface.get(), at, rows, w.lines);

    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 11);
    cairo_set_line_width(cr, 1);
    draw_axes(cr, at, w);
    draw_tone_grid(cr, at, w.grid);
    draw_receptions(cr, at, w);

    std::vector<uint8_t> png;
    // A failure in an earlier call on the context, or in creating it, shows up here, as Cairo
    // returns an object in an error state and ignores further drawing on it.
    if (cairo_status(cr) != CAIRO_STATUS_SUCCESS ||
        cairo_surface_write_to_png_stream(surface.get(), append, &png) != CAIRO_STATUS_SUCCESS)
        throw Error(std::string("drawing the waterfall failed: ") +
                    cairo_status_to_string(cairo_status(cr)));
    return png;
}

}  // namespace chorus
