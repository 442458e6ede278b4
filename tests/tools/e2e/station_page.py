"""Drives the station page of `chorus receive` in headless Chromium; see
station_page.sh."""
import hashlib
import os
import subprocess
import sys
import time
import urllib.request

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

import station_checks as sc

URL = os.environ["URL"]
CHORUS = os.environ["CHORUS"]


def lines(d):
    return int(d.find_element(By.ID, "waterfall").get_attribute("data-lines"))


def state(d):
    return d.find_element(By.ID, "state").get_attribute("data-state") or "searching"


def main():
    d = sc.browser()
    try:
        d.get(URL)
        sc.set_width(d, sc.WIDTHS[0])
        wait = WebDriverWait(d, 30, poll_frequency=0.1)
        assert "chorus station" in d.title, d.title
        # The waterfall moves: at least ten lines a second.
        wait.until(lambda d: lines(d) > 0)
        first, t0 = lines(d), time.monotonic()
        time.sleep(2)
        rate = (lines(d) - first) / (time.monotonic() - t0)
        assert rate >= 10, f"waterfall at {rate:.1f} lines/s"
        assert state(d) == "searching", state(d)
        assert not d.find_element(By.ID, "sendbox").get_attribute("style").count("none")
        # Nothing received yet: the band is as dark as the rest.
        quiet = sc.waterfall_levels(d, 10)

        sent_at = sc.utc_now()
        sender = subprocess.Popen([CHORUS, "send", "data.bin", "--device", "airA"],
                                  stderr=subprocess.DEVNULL)
        WebDriverWait(d, 30, 0.1).until(lambda d: state(d) == "locked")
        offset = d.find_element(By.ID, "offset").text
        # The tune tones' S/N, in figures on their bars.
        tune = sc.check_snr_numbers(d, 4)
        levels = sc.check_levelling(d)
        link = WebDriverWait(d, 40, 0.2).until(
            lambda d: d.find_elements(By.CSS_SELECTOR, "#files a"))[0]
        assert sender.wait(60) == 0
        assert link.text == "data.bin", link.text
        # Back to searching once the carrier is gone; the report is listed,
        # every tone's S/N on the bars.
        WebDriverWait(d, 30, 0.2).until(lambda d: state(d) == "searching")
        done_at = sc.utc_now()
        assert "reception" in d.find_element(By.ID, "reports").text
        every = sc.check_snr_numbers(d, 15)
        if os.environ.get("SCREENSHOT"):
            sc.set_width(d, 1280, 720)
            d.save_screenshot(os.environ["SCREENSHOT"])
        file_time = sc.check_times(d, "#files td.time", sent_at, done_at)
        report_time = sc.check_times(d, "#reports .time", sent_at, done_at)
        # The link downloads the file as received.
        body = urllib.request.urlopen(link.get_attribute("href"), timeout=10).read()
        assert hashlib.sha256(body).digest() == hashlib.sha256(open("data.bin", "rb").read()).digest()

        for width in (*sc.WIDTHS, sc.PHONE):
            sc.check_layout(d, width)
            scale = sc.check_scale(d)
        sc.set_width(d, sc.WIDTHS[0])

        # A viewer who opens the page later sees when things happened, not
        # when it opened the page.
        time.sleep(2)
        d.refresh()
        WebDriverWait(d, 10, 0.2).until(lambda d: d.find_elements(By.CSS_SELECTOR, "#files td.time"))
        assert sc.shown_times(d, "#files td.time") == file_time
        assert sc.shown_times(d, "#reports .time") == report_time
        print(f"locked at {offset} Hz; tune tones' S/N {tune}, all {every}; "
              f"waterfall quiet {quiet}, on the signal {levels}; scale {scale}")

        # Upload, queue, transmit: the page shows the file sent.
        d.find_element(By.ID, "upload").send_keys(os.path.abspath("upload.bin"))
        d.find_element(By.ID, "sendbutton").click()
        WebDriverWait(d, 10, 0.2).until(lambda d: "queued" in d.find_element(By.ID, "queue").text)
        WebDriverWait(d, 10, 0.1).until(
            lambda d: d.find_element(By.ID, "keying").text == "TRANSMITTING")
        WebDriverWait(d, 60, 0.2).until(
            lambda d: "upload.bin: sent" in d.find_element(By.ID, "queue").text)
        assert d.find_element(By.ID, "keying").text == "receiving"
    finally:
        d.quit()


if __name__ == "__main__":
    try:
        main()
    except Exception as e:  # the shell script prints the stations' logs
        print(f"FAIL: {type(e).__name__}: {e}", file=sys.stderr)
        sys.exit(1)
