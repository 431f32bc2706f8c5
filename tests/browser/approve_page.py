"""Drives holt-manager's approval page in headless Chromium, as a person on
a phone would: JavaScript off, a phone's viewport, the admin token typed into
the form and the Approve button pressed.

usage: approve_page.py URL TOKEN [TOKEN ...] --shots DIR [--user NAME]

Each TOKEN is tried in turn on a fresh load of URL; with --user, NAME is
typed into the field of the person the device belongs to first. One line of JSON per
attempt goes to standard output:
  {"token": i, "before": {...}, "after": {...}}
where "before" describes the page as loaded and "after" the page the form
led to: its <h1>, its text, the page and viewport widths, and whether a
script ran. Exit status 0 when every step could be performed, 2 otherwise.
"""

import argparse
import json
import os
import sys
import time

from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By


def describe(driver):
    # WebDriver's own script channel works with page scripts disabled; it
    # reads the layout, the page cannot run anything itself.
    return {
        "title": driver.title,
        "h1": driver.find_element(By.TAG_NAME, "h1").text,
        "text": driver.find_element(By.TAG_NAME, "body").text,
        "url": driver.current_url,
        "scroll_width": driver.execute_script("return document.documentElement.scrollWidth"),
        "viewport_width": driver.execute_script("return window.innerWidth"),
        "page_scripts": driver.execute_script("return !!window.__pageRanScript"),
        "noscript_check": driver.execute_script(
            "var s=document.createElement('script');"
            "s.textContent='window.__pageRanScript=true';"
            "document.head.appendChild(s);return !!window.__pageRanScript"),
    }


def press(driver, element):
    r = element.rect
    x = r["x"] + r["width"] / 2
    y = r["y"] + r["height"] / 2
    for kind in ("mousePressed", "mouseReleased"):
        driver.execute_cdp_cmd("Input.dispatchMouseEvent", {
            "type": kind, "x": x, "y": y, "button": "left", "clickCount": 1})


def wait_for_navigation(driver, old_url):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if driver.current_url != old_url and driver.execute_script(
                "return document.readyState") == "complete":
            return
        time.sleep(0.1)
    raise WebDriverException("the form did not lead to another page")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("url")
    ap.add_argument("tokens", nargs="+")
    ap.add_argument("--shots", required=True)
    ap.add_argument("--profile", required=True)
    ap.add_argument("--user", default="")
    args = ap.parse_args()

    opts = webdriver.ChromeOptions()
    opts.binary_location = "/usr/bin/chromium"
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu",
                 "--disable-dev-shm-usage", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--no-first-run",
                 "--disable-extensions", "--user-data-dir=" + args.profile):
        opts.add_argument(flag)
    # A phone: 360 CSS pixels wide, touch, the page's viewport tag honoured.
    opts.add_experimental_option("mobileEmulation", {
        "deviceMetrics": {"width": 360, "height": 740, "pixelRatio": 3.0, "touch": True},
        "userAgent": "Mozilla/5.0 (Linux; Android 13; Pixel 7) Mobile",
    })
    # No JavaScript for the page.
    opts.add_experimental_option("prefs", {
        "profile.managed_default_content_settings.javascript": 2,
    })
    service = Service(executable_path="/usr/bin/chromedriver", log_path=os.devnull)
    try:
        driver = webdriver.Chrome(service=service, options=opts)
    except WebDriverException as e:
        print(json.dumps({"error": "cannot start chromium: " + str(e).strip()}))
        return 2
    try:
        driver.set_page_load_timeout(30)
        for i, token in enumerate(args.tokens):
            driver.get(args.url)
            before = describe(driver)
            driver.save_screenshot(os.path.join(args.shots, "page-%d.png" % i))
            if args.user:
                driver.find_element(By.NAME, "user").send_keys(args.user)
            field = driver.find_element(By.NAME, "admin_token")
            field.send_keys(token)
            # A press of the button as a person makes it, with the mouse at
            # the button's centre. (WebDriver's own click waits on a page
            # timer, which never fires with JavaScript off.)
            press(driver, driver.find_element(By.CSS_SELECTOR, "button[type=submit]"))
            wait_for_navigation(driver, before["url"])
            after = describe(driver)
            driver.save_screenshot(os.path.join(args.shots, "result-%d.png" % i))
            print(json.dumps({"token": i, "before": before, "after": after}), flush=True)
    except WebDriverException as e:
        print(json.dumps({"error": str(e).strip()}), flush=True)
        return 2
    finally:
        driver.quit()
    return 0


if __name__ == "__main__":
    sys.exit(main())
