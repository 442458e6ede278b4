"""The station pages of an ARQ session in headless Chromium; see
arq_web.sh. The caller's page first, while it calls, then the listener's
through the session to the file received."""
import datetime
import os
import sys
import time

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

import station_checks as sc


def session(d):
    """The session panel, its fields by name and its files as rows; None
    while it is hidden. Read at once: the page rebuilds it every second."""
    return d.execute_script("""
        if (document.getElementById('sessionbox').hidden) return null;
        const out = {};
        for (const k of ['role', 'peer', 'state', 'turn', 'setting', 'throughput'])
          out[k] = document.getElementById('s-' + k).textContent;
        out.files = [...document.querySelectorAll('#s-files tr')].map(
          (tr) => [...tr.children].map((td) => td.textContent));
        return out;""")


def notes(d):
    return d.find_element(By.ID, "notes").text


def check_widths(d):
    for width in (*sc.WIDTHS, sc.PHONE):
        sc.check_layout(d, width)
        sc.check_scale(d)
    sc.set_width(d, sc.WIDTHS[0])


def caller(d, since):
    d.get(os.environ["WEB_A"])
    WebDriverWait(d, 20, 0.2).until(lambda d: session(d) and "calling W1AW" in notes(d))
    s = session(d)
    assert s["role"] == "caller", s
    assert s["peer"].startswith("W1AW (session "), s
    assert s["setting"], s
    assert s["files"][0][:2] == ["data.bin", "1200 bytes"], s
    sc.check_times(d, "#notes td.time", since, sc.utc_now())
    check_widths(d)
    return s


def listener(d, since):
    d.get(os.environ["WEB_B"])
    wait = WebDriverWait(d, 120, 0.2)
    wait.until(lambda d: session(d) and session(d)["peer"].startswith("N0CALL"))
    # Through the session: both turns, bursts received, a throughput, the
    # file with what is still needed of it.
    turns, states, shot = set(), set(), None
    deadline = time.monotonic() + 150
    while time.monotonic() < deadline:
        s = session(d)
        if not s["peer"].startswith("N0CALL"):
            break  # the session is over
        turns.add(s["turn"].split()[0])
        states.add(s["state"].split()[0])
        if shot is None and s["throughput"].endswith(" bit/s") and s["files"] and \
                "receiving" in s["files"][0][2]:
            shot = s
            assert s["files"][0][0] == "data.bin", s
            assert int(s["throughput"].split()[0]) > 0, s
        # The picture a little into the session, with a log to show.
        if os.environ.get("SCREENSHOT") and s["state"].startswith("receiving burst 2"):
            sc.set_width(d, 1280, 720)
            d.save_screenshot(os.environ["SCREENSHOT"])
            sc.set_width(d, sc.WIDTHS[0])
            del os.environ["SCREENSHOT"]
        time.sleep(0.1)
    assert shot, "no throughput or file shown during the session"
    assert {"ours", "theirs"} <= turns, turns
    assert {"receiving", "answering"} <= states, states
    # The file, received, with its link; the log at the station's times.
    link = WebDriverWait(d, 30, 0.2).until(lambda d: d.find_elements(By.CSS_SELECTOR, "#files a"))[0]
    assert link.text == "data.bin", link.text
    until = sc.utc_now()
    log = notes(d)
    for line in ("call from N0CALL accepted", "'data.bin': complete, 1200 bytes",
                 "session with N0CALL ended", shot["setting"]):
        assert line in log, (line, log)
    sc.check_times(d, "#notes td.time", since, until)
    sc.check_times(d, "#files td.time", since, until)
    figures = sc.check_snr_numbers(d, 15)
    assert session(d)["state"] == "listening", session(d)
    check_widths(d)
    return shot, sorted(turns), sorted(states), figures


def main():
    since = datetime.datetime.fromisoformat(os.environ["SINCE"])
    d = sc.browser()
    try:
        sc.set_width(d, sc.WIDTHS[0])
        a = caller(d, since)
        b = listener(d, since)
        print(f"caller {a}; listener {b}")
    finally:
        d.quit()


if __name__ == "__main__":
    try:
        main()
    except Exception as e:
        print(f"FAIL: {type(e).__name__}: {e}", file=sys.stderr)
        sys.exit(1)
