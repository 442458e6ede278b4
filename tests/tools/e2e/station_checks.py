"""What every station page must show, checked in headless Chromium: the
layout at a width, the frequency scale, the S/N figures on the bars, the
waterfall's levels and the station's times. Used by station_page.py,
tnc_page.py and arq_page.py."""
import datetime
import re

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

# Desktop widths the page must hold at, and a phone's.
WIDTHS = (1024, 1920)
PHONE = 390


def browser():
    opts = webdriver.ChromeOptions()
    for a in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--window-size=1280,900"):
        opts.add_argument(a)
    opts.binary_location = "/usr/bin/chromium"
    return webdriver.Chrome(options=opts, service=Service(executable_path="/usr/bin/chromedriver"))


def set_width(d, width, height=900):
    """The viewport exactly width CSS pixels wide, a phone's below 800."""
    d.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                      {"width": width, "height": height, "deviceScaleFactor": 1,
                       "mobile": width < 800})
    # The page redraws its scale on resize; let it run.
    d.execute_script("return new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))")


def rect(d, css):
    return d.execute_script(
        "const r = document.querySelector(arguments[0]).getBoundingClientRect();"
        "return {left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width};", css)


def check_layout(d, width):
    """Nothing wider than the screen; the side panel beside the waterfall
    on a desktop, below it on a phone."""
    set_width(d, width)
    overflow = d.execute_script(
        "return document.documentElement.scrollWidth - document.documentElement.clientWidth")
    assert overflow <= 0, f"{width} px: the page is {overflow} px wider than the screen"
    wf, side = rect(d, "#wfbox"), rect(d, "#side")
    if width >= 1000:
        assert side["left"] >= wf["right"] and side["top"] < wf["bottom"], \
            f"{width} px: the side panel is not beside the waterfall: {wf} {side}"
    else:
        assert side["top"] >= wf["bottom"], f"{width} px: side panel over the waterfall"
    assert wf["width"] >= min(500, width - 40), f"{width} px: waterfall only {wf['width']} px"


def check_scale(d):
    """Labelled ticks under the waterfall, each label over the bin of its
    frequency, at least four of them, rising to the right."""
    grid = d.execute_script("return grid")
    wf = rect(d, "#waterfall")
    labels = d.find_elements(By.CSS_SELECTOR, "#scale .label")
    assert len(labels) >= 4, f"{len(labels)} frequency labels"
    hz = [int(l.text) for l in labels]
    assert hz == sorted(hz) and hz[0] == 0 and hz[-1] >= 3000, hz
    for label, f in zip(labels, hz):
        r = d.execute_script("const r = arguments[0].getBoundingClientRect();"
                             "return [r.left, r.right];", label)
        classes = label.get_attribute("class")
        at = r[0] if "first" in classes else r[1] if "last" in classes else (r[0] + r[1]) / 2
        want = wf["left"] + wf["width"] * (f / grid["bin_hz"] + 0.5) / grid["bins"]
        assert abs(at - want) <= 2, f"label {f} Hz at {at:.1f} px, its bin at {want:.1f} px"
    return hz


def snr_numbers(d):
    """The figures over the S/N bars, as numbers (None for an empty bar)."""
    out = []
    for v in d.find_elements(By.CSS_SELECTOR, "#snr .bar .v"):
        t = v.text.strip().rstrip("+")
        out.append(float(t) if t else None)
    return out


def check_snr_numbers(d, at_least):
    figures = [v for v in snr_numbers(d) if v is not None]
    assert len(figures) >= at_least, f"S/N figures on the bars: {snr_numbers(d)}"
    # Each figure is its bar's: the bar's tooltip holds the value it shows.
    for b in d.find_elements(By.CSS_SELECTOR, "#snr .bar"):
        shown = b.find_element(By.CSS_SELECTOR, ".v").text.rstrip("+")
        if shown:
            exact = float(b.get_attribute("title").split()[0])
            assert abs(min(exact, 99) - float(shown)) <= 0.5, (shown, exact)
    return figures


def waterfall_levels(d, rows):
    """Of the newest rows of the waterfall: the share of white pixels, and
    the mean brightness in the modem's band and outside it."""
    return d.execute_script("""
        const rows = arguments[0], c = document.getElementById('waterfall');
        const px = c.getContext('2d').getImageData(0, 0, c.width, rows).data;
        const x = (hz) => Math.round(hz / grid.bin_hz);
        const lo = x(grid.bottom), hi = x(grid.top);
        let white = 0, n = 0, inside = 0, nin = 0, outside = 0, nout = 0;
        for (let r = 0; r < rows; r++)
          for (let i = 0; i < c.width; i++) {
            const k = 4 * (r * c.width + i), v = px[k] + px[k + 1] + px[k + 2];
            n++;
            if (px[k] >= 250 && px[k + 1] >= 250 && px[k + 2] >= 250) white++;
            if (i >= lo && i <= hi) { inside += v; nin++; } else { outside += v; nout++; }
          }
        return {white: white / n, inside: inside / nin / 3, outside: outside / nout / 3};
    """, rows)


def check_levelling(d):
    """On a clean signal the band stands out of the floor without burning
    out to white; the colour scale's ends are shown."""
    lv = waterfall_levels(d, 10)
    assert lv["white"] < 0.01, f"waterfall saturated: {lv}"
    assert lv["inside"] > lv["outside"] + 40, f"signal does not stand out: {lv}"
    scale = d.find_element(By.ID, "colourscale")
    lo, hi = float(scale.get_attribute("data-lo")), float(scale.get_attribute("data-hi"))
    assert 29.9 <= hi - lo <= 60.1, (lo, hi)
    return lv


def utc_now():
    return datetime.datetime.now(datetime.timezone.utc)


def shown_times(d, css):
    """The times of the rows of a list, as UTC datetimes of today (their
    full stamp is each cell's title)."""
    out = []
    for cell in d.find_elements(By.CSS_SELECTOR, css):
        stamp = cell.get_attribute("title")
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", stamp or ""), stamp
        assert cell.text == stamp[11:19] + "Z", (cell.text, stamp)
        out.append(datetime.datetime.fromisoformat(stamp.replace("Z", "+00:00")))
    return out


def check_times(d, css, since, until):
    times = shown_times(d, css)
    assert times, f"no times in {css}"
    slack = datetime.timedelta(seconds=1)
    for t in times:
        assert since - slack <= t <= until + slack, f"{css}: {t} not in {since}..{until}"
    return times
