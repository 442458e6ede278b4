"""Drives the station page in headless Chromium; see station_page.sh."""
import hashlib
import os
import subprocess
import sys
import time
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

URL = os.environ["URL"]
CHORUS = os.environ["CHORUS"]


def browser():
    opts = webdriver.ChromeOptions()
    for a in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--window-size=1280,900"):
        opts.add_argument(a)
    opts.binary_location = "/usr/bin/chromium"
    service = Service(executable_path="/usr/bin/chromedriver")
    return webdriver.Chrome(options=opts, service=service)


def lines(d):
    return int(d.find_element(By.ID, "waterfall").get_attribute("data-lines"))


def state(d):
    return d.find_element(By.ID, "state").get_attribute("data-state") or "searching"


def main():
    d = browser()
    try:
        d.get(URL)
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

        sender = subprocess.Popen([CHORUS, "send", "data.bin", "--device", "airA"],
                                  stderr=subprocess.DEVNULL)
        WebDriverWait(d, 30, 0.1).until(lambda d: state(d) == "locked")
        offset = d.find_element(By.ID, "offset").text
        bars = [b.size["height"] for b in d.find_elements(By.CSS_SELECTOR, "#snr div")]
        assert len(bars) == 15, bars
        assert max(bars) > 1, "no S/N bar for the tune tones"
        link = WebDriverWait(d, 40, 0.2).until(
            lambda d: d.find_elements(By.CSS_SELECTOR, "#files a"))[0]
        if os.environ.get("SCREENSHOT"):
            d.save_screenshot(os.environ["SCREENSHOT"])
        assert sender.wait(60) == 0
        assert link.text == "data.bin", link.text
        # Back to searching once the carrier is gone; the report is listed.
        WebDriverWait(d, 30, 0.2).until(lambda d: state(d) == "searching")
        assert "reception" in d.find_element(By.ID, "reports").text
        # The link downloads the file as received.
        body = urllib.request.urlopen(link.get_attribute("href"), timeout=10).read()
        assert hashlib.sha256(body).digest() == hashlib.sha256(open("data.bin", "rb").read()).digest()
        print(f"locked at {offset} Hz; S/N bars {bars}")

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
