"""The TNC's station page in headless Chromium, after a packet went out and
came back (tnc_web.sh): both shown as the monitor shows them, hostile
text as text, at the station's times, with the S/N figures of the
reception, the frequency scale and a layout that holds."""
import datetime
import os
import sys

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

import station_checks as sc


def rows(d):
    return [[td.text for td in tr.find_elements(By.TAG_NAME, "td")]
            for tr in d.find_elements(By.CSS_SELECTOR, "#packets tr")]


def main():
    since = datetime.datetime.fromisoformat(os.environ["SINCE"])
    d = sc.browser()
    try:
        d.get(os.environ["WEB"])
        WebDriverWait(d, 20, 0.2).until(lambda d: len(rows(d)) >= 2)
        until = sc.utc_now()
        by_dir = {r[1]: r for r in rows(d)}
        for way in ("sent", "heard"):
            text = by_dir[way][2]
            assert text.startswith("N1BBB>APRS: <UI C pid=F0 len=122> "), text
            # The packet's own markup is text on the page, never markup.
            assert text.replace("\n", "").endswith("<b>packet 3 from B</b>" + "=" * 100), text
        assert not d.find_elements(By.CSS_SELECTOR, "#packets b")
        sc.check_times(d, "#packets td.time", since, until)
        # The reception of the packet heard: every tone's figure.
        WebDriverWait(d, 10, 0.2).until(lambda d: sum(v is not None for v in sc.snr_numbers(d)) == 15)
        for width in (*sc.WIDTHS, sc.PHONE):
            sc.check_layout(d, width)
            sc.check_scale(d)
        if os.environ.get("SCREENSHOT"):
            sc.set_width(d, 1280, 720)
            d.save_screenshot(os.environ["SCREENSHOT"])
    finally:
        d.quit()


if __name__ == "__main__":
    try:
        main()
    except Exception as e:
        print(f"FAIL: {type(e).__name__}: {e}", file=sys.stderr)
        sys.exit(1)
