"""Drives holt-manager's console in headless Chromium with JavaScript off, as
an admin would: opens the sign-in link, approves one pending pairing naming
its person, revokes one device, and then submits a form that a page of
another origin holds, aimed at the console.

usage: console_page.py LINK --approve CODE --person NAME --revoke DEVICE_ID
                       --forge DEVICE_ID --profile DIR --shots DIR

One line of JSON goes to standard output with the pages each step led to
(their <h1>, text and address): {"signin": ..., "approved": ...,
"revoked": ..., "forged": ..., "cookie_script": ...}. Exit status 0 when
every step could be performed, 2 otherwise.
"""

import argparse
import http.server
import json
import os
import sys
import threading
import time
import urllib.parse

from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException, WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By


def describe(driver):
    return {
        "h1": driver.find_element(By.TAG_NAME, "h1").text,
        "text": driver.find_element(By.TAG_NAME, "body").text,
        "url": driver.current_url,
    }


def press(driver, element):
    r = element.rect
    x = r["x"] + r["width"] / 2
    y = r["y"] + r["height"] / 2
    for kind in ("mousePressed", "mouseReleased"):
        driver.execute_cdp_cmd("Input.dispatchMouseEvent", {
            "type": kind, "x": x, "y": y, "button": "left", "clickCount": 1})


def submit(driver, button):
    # The result may come back to the same address (a list after an
    # action): wait for the old document to go, then for the new one.
    old = driver.find_element(By.TAG_NAME, "html")
    driver.execute_script("arguments[0].scrollIntoView()", button)
    press(driver, button)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            old.tag_name
        except StaleElementReferenceException:
            if driver.execute_script("return document.readyState") == "complete":
                return
        time.sleep(0.1)
    raise WebDriverException("the form did not lead to another page")


def forged_page(target):
    # A page of another origin whose form posts to the console without the
    # session's form token.
    body = ("<!DOCTYPE html><html><body><h1>Win a prize</h1>"
            "<form method=\"post\" action=\"%s\"><input type=\"hidden\" name=\"csrf\" "
            "value=\"guessed\"><button type=\"submit\" id=\"go\">Claim</button></form>"
            "</body></html>" % target).encode()

    class handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *a):
            pass

    server = http.server.HTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("link")
    ap.add_argument("--approve", required=True)
    ap.add_argument("--person", required=True)
    ap.add_argument("--revoke", required=True)
    ap.add_argument("--forge", required=True)
    ap.add_argument("--profile", required=True)
    ap.add_argument("--shots", required=True)
    args = ap.parse_args()
    u = urllib.parse.urlsplit(args.link)
    base = "%s://%s" % (u.scheme, u.netloc)

    opts = webdriver.ChromeOptions()
    opts.binary_location = "/usr/bin/chromium"
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu",
                 "--disable-dev-shm-usage", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--no-first-run",
                 "--disable-extensions", "--window-size=1280,900",
                 "--user-data-dir=" + args.profile):
        opts.add_argument(flag)
    opts.add_experimental_option("prefs", {
        "profile.managed_default_content_settings.javascript": 2,
    })
    service = Service(executable_path="/usr/bin/chromedriver", log_path=os.devnull)
    try:
        driver = webdriver.Chrome(service=service, options=opts)
    except WebDriverException as e:
        print(json.dumps({"error": "cannot start chromium: " + str(e).strip()}))
        return 2
    server = forged_page(base + "/console/devices/" + args.forge + "/revoke")
    out = {}
    try:
        driver.set_page_load_timeout(30)
        driver.get(args.link)
        out["signin"] = describe(driver)
        # The page cannot read its session cookie.
        out["cookie_script"] = driver.execute_script("return document.cookie")

        driver.get(base + "/console/pairings")
        form = driver.find_element(
            By.XPATH, "//form[input[@name='code' and @value='%s'] and "
            "contains(@action, 'approve')]" % args.approve)
        form.find_element(By.NAME, "person").send_keys(args.person)
        submit(driver, form.find_element(By.TAG_NAME, "button"))
        out["approved"] = describe(driver)
        driver.save_screenshot(os.path.join(args.shots, "approved.png"))

        driver.get(base + "/console/devices")
        form = driver.find_element(
            By.XPATH, "//form[contains(@action, '/devices/%s/revoke')]" % args.revoke)
        submit(driver, form.find_element(By.TAG_NAME, "button"))
        out["revoked"] = describe(driver)

        driver.get("http://127.0.0.1:%d/" % server.server_address[1])
        submit(driver, driver.find_element(By.ID, "go"))
        out["forged"] = describe(driver)
        driver.save_screenshot(os.path.join(args.shots, "forged.png"))
    except WebDriverException as e:
        out["error"] = str(e).strip()
        print(json.dumps(out), flush=True)
        return 2
    finally:
        driver.quit()
        server.shutdown()
    print(json.dumps(out), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
