#!/usr/bin/python3
"""The page as users meet it: opened from disk in headless Chromium, fed files through its
pickers and by a drop, and checked against the console tool itself, run on the same files:
each row must be the line the tool prints, and the saved log the log the tool writes.

  page_test.py [unittest options]   run the tests
  page_test.py --screenshot FILE [--width PX] [--height PX] [--zoom FACTOR] [--dark]
                                    save a picture of the page with results, and nothing else
  page_test.py --bench COUNT [--rounds N]
                                    time COUNT images of 64 KiB in the page and in the console
                                    tool's batch (xargs -P 2), N rounds each, and print medians

Environment: TOLMARIK_PAGE (the built page), TOLMARIK_BIN (the console tool), TOLMARIK_FIXTURES
(the shared fixtures folder; its cases are skipped when it is absent). Needs Debian's
chromium, chromium-driver and python3-selenium.
"""
import argparse
import base64
import concurrent.futures
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import unittest

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
WINDOW = 65536


def page_path():
    return os.path.abspath(os.environ.get("TOLMARIK_PAGE", os.path.join(
        SOURCE, "build", "web", "tolmarik-web.html")))


def tool_path():
    return os.path.abspath(os.environ.get("TOLMARIK_BIN", os.path.join(
        SOURCE, "build", "default", "tolmarik")))


def fixtures_dir():
    folder = os.environ.get("TOLMARIK_FIXTURES", os.path.join(SOURCE, "..", "shared", "fixtures"))
    return folder if os.path.isfile(os.path.join(folder, "MANIFEST.tsv")) else None


# ---- images -------------------------------------------------------------------------------

def sample_image():
    """The bundled sample: version 261211_01_02_10, six stores."""
    with open(os.path.join(SOURCE, "examples", "sample.bin"), "rb") as f:
        return f.read()


def version_code(values, tail=b"\x90"):
    """MOV DPTR,#07F0h, then MOV A,#v; MOVX @DPTR,A; INC DPTR for each value."""
    code = b"\x90\x07\xF0"
    for i, value in enumerate(values):
        code += (b"" if i == 0 else b"\xA3") + bytes([0x74, value, 0xF0])
    return code + tail


def with_code(size, offset, code, fill=b"\x00"):
    image = bytearray(fill * size)
    image[offset:offset + len(code)] = code[:max(0, size - offset)]
    return bytes(image)


# The console suite's own cases, by name: what each is for is in the name.
def console_cases():
    sample = sample_image()
    return {
        "found.bin": sample,
        "not-found.bin": bytes(1000),
        # The signature's last byte is the window's last byte: nothing is stored.
        "signature-at-window-end.bin": with_code(WINDOW, WINDOW - 4, b"\x90\x07\xF0\x74"),
        # A seventh store, at 0x07F6, counts; the text still shows six bytes.
        "store-at-07F6.bin": with_code(4096, 0x100, version_code(
            [0x13, 0x06, 0x27, 0x00, 0x00, 0x02, 0x55])),
        "empty.bin": b"",
        "one-byte.bin": b"\x90",
        "larger-than-window.bin": sample + b"\xFF" * (3 * WINDOW),
        # The only signature lies past the window: not examined.
        "signature-past-window.bin": with_code(WINDOW + 4096, WINDOW + 16, version_code([1, 2])),
    }


def write_images(folder, images):
    paths = []
    for name, content in images.items():
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)
        paths.append(path)
    return paths


# ---- the console tool ---------------------------------------------------------------------

def console_line(cwd, path):
    """What the console tool prints for path (run in cwd) after its banner, in the page's words:
    the version line, or "Read File Error"."""
    out = subprocess.run([tool_path(), path, "y"], cwd=cwd, stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, check=False).stdout.decode("utf-8")
    lines = out.split("\r\n")
    if lines[1] == path + ": Read File Error":
        return "Read File Error"
    if lines[1].endswith(": Open File Error"):
        raise AssertionError("the console tool could not open " + path)
    return lines[1]


def console_log(cwd, paths):
    """The log the console tool writes for paths, run one after the other in cwd."""
    log = os.path.join(cwd, "tolmarik.txt")
    if os.path.exists(log):
        os.remove(log)
    for path in paths:
        subprocess.run([tool_path(), path, "y"], cwd=cwd, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, check=False)
    with open(log, "rb") as f:
        content = f.read()
    os.remove(log)
    return content


# ---- the browser --------------------------------------------------------------------------

class Browser:
    def __init__(self, width=1200, height=900, dark=False):
        self.profile = tempfile.mkdtemp(prefix="tolmarik-chromium-")
        self.downloads = tempfile.mkdtemp(prefix="tolmarik-downloads-")
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        # As root, with no network: no sandbox, and none of Chromium's own connections.
        for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic",
                         "--no-first-run", "--disable-background-networking",
                         "--disable-component-update", "--disable-sync",
                         "--disable-dev-shm-usage", "--window-size=%d,%d" % (width, height),
                         "--user-data-dir=" + self.profile):
            options.add_argument(argument)
        options.set_capability("goog:loggingPrefs", {"performance": "ALL"})
        self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        self.driver.execute_cdp_cmd("Browser.setDownloadBehavior",
                                    {"behavior": "allow", "downloadPath": self.downloads})
        if dark:
            self.driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {
                "features": [{"name": "prefers-color-scheme", "value": "dark"}]})

    def close(self):
        self.driver.quit()
        shutil.rmtree(self.profile, ignore_errors=True)
        shutil.rmtree(self.downloads, ignore_errors=True)

    def open(self):
        """The page, fresh, from disk; the record of requests starts here."""
        self.driver.get_log("performance")
        self.driver.get("file://" + page_path())
        self.wait_for(lambda: self.state() == "empty", "the page did not start")

    def state(self):
        return self.driver.execute_script("return document.body.dataset.state || ''")

    def wait_for(self, condition, why, timeout=60):
        deadline = time.monotonic() + timeout
        while not condition():
            if time.monotonic() > deadline:
                raise AssertionError(why)
            time.sleep(0.02)

    def wait_until_done(self, count):
        self.wait_for(lambda: self.state() == "done" and len(self.rows()) == count,
                      "the page did not show %d results" % count)

    def choose_files(self, paths):
        self.driver.find_element(By.ID, "file-picker").send_keys("\n".join(paths))

    def choose_folder(self, folder):
        self.driver.find_element(By.ID, "folder-picker").send_keys(folder)

    def drop_files(self, paths):
        """Drops files on the page, as a file manager does (without folders: a drop made by a
        script carries files only)."""
        self.driver.execute_script(
            "const input = document.createElement('input');"
            "input.type = 'file'; input.multiple = true; input.id = 'drop-source';"
            "input.hidden = true; document.body.append(input);")
        self.driver.find_element(By.ID, "drop-source").send_keys("\n".join(paths))
        self.driver.execute_script(
            "const input = document.getElementById('drop-source');"
            "const transfer = new DataTransfer();"
            "for (const file of input.files) transfer.items.add(file);"
            "input.remove();"
            "for (const type of ['dragenter', 'dragover', 'drop'])"
            "  document.body.dispatchEvent(new DragEvent(type, {bubbles: true, cancelable: true,"
            "                                                  dataTransfer: transfer}));")

    def rows(self):
        return self.driver.execute_script(
            "return Array.from(document.querySelectorAll('#results tbody tr'),"
            "                  row => [row.cells[0].textContent, row.cells[1].textContent]);")

    def summary(self):
        return self.driver.find_element(By.ID, "summary").text

    def save_log(self):
        """Presses the save button with the keyboard and returns the saved file's bytes."""
        saved = os.path.join(self.downloads, "tolmarik.txt")
        if os.path.exists(saved):
            os.remove(saved)
        self.driver.find_element(By.ID, "save-log").send_keys(Keys.ENTER)
        self.wait_for(lambda: os.path.exists(saved) and not os.path.exists(saved + ".crdownload"),
                      "no tolmarik.txt was saved", timeout=20)
        with open(saved, "rb") as f:
            return f.read()

    def sort_by(self, key):
        self.driver.find_element(By.CSS_SELECTOR, "thead button[data-sort='%s']" % key).send_keys(
            Keys.ENTER)

    def requests(self):
        """Every URL the browser was asked to fetch since the page was opened."""
        urls = []
        for entry in self.driver.get_log("performance"):
            message = json.loads(entry["message"])["message"]
            if message["method"] == "Network.requestWillBeSent":
                urls.append(message["params"]["request"]["url"])
        return urls


# ---- the tests ----------------------------------------------------------------------------

class PageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for needed in (page_path(), tool_path(), CHROMIUM, CHROMEDRIVER):
            if not os.path.exists(needed):
                raise AssertionError("missing: " + needed)
        cls.browser = Browser()

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="tolmarik-page-test-")
        self.browser.open()

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def assert_rows_match_console(self, cwd, paths):
        """The page shows, for each path, what the console tool prints for it."""
        expected = [[path, console_line(cwd, path)] for path in paths]
        self.assertEqual(self.browser.rows(), expected)

    def test_every_case_and_real_image_gives_the_console_line(self):
        images = console_cases()
        fixtures = fixtures_dir()
        if fixtures is not None:
            with open(os.path.join(fixtures, "MANIFEST.tsv"), encoding="utf-8") as manifest:
                for line in manifest.read().splitlines()[1:]:
                    name = line.split("\t")[0]
                    with open(os.path.join(fixtures, name), "rb") as f:
                        images[name] = f.read()
        else:
            print("page_test: no shared fixtures; the real images are not checked",
                  file=sys.stderr)
        paths = write_images(self.work, images)
        self.browser.choose_files(paths)
        self.browser.wait_until_done(len(paths))
        names = sorted(images)
        self.assert_rows_match_console(self.work, names)
        self.assertEqual(self.browser.save_log(), console_log(self.work, names))
        outcomes = [row[1] for row in self.browser.rows()]
        found = sum(outcome.startswith("Img version: ") for outcome in outcomes)
        self.assertEqual(self.browser.summary(),
                         "%d images: %d found, %d not found, 1 read error."
                         % (len(names), found, len(names) - found - 1))

    def test_folder_with_subfolders_and_names_in_any_script(self):
        images = {
            "images/прошивка.bin": sample_image(),
            "images/固件/141126.bin": sample_image(),
            "images/固件/空.bin": b"",
            "images/a/b/c/😀 deep.bin": bytes(300),
            "images/a/café.bin": sample_image() + b"x",
        }
        write_images(self.work, images)
        self.browser.choose_folder(os.path.join(self.work, "images"))
        self.browser.wait_until_done(len(images))
        paths = sorted(images)
        self.assert_rows_match_console(self.work, paths)
        saved = self.browser.save_log()
        self.assertEqual(saved, console_log(self.work, paths))
        self.assertIn("images/прошивка.bin - 261211_01_02_10 [6]\r\n".encode("utf-8"), saved)

    def test_dropped_files_give_the_console_line(self):
        images = {"dropped.bin": sample_image(), "nothing.bin": bytes(10)}
        paths = write_images(self.work, images)
        self.browser.drop_files(paths)
        self.browser.wait_until_done(len(paths))
        self.assert_rows_match_console(self.work, sorted(images))

    def test_a_4_gib_file_costs_no_more_than_its_first_64_kib(self):
        path = os.path.join(self.work, "huge.bin")
        with open(path, "wb") as f:
            f.write(sample_image())
            f.truncate(4 << 30)
        started = time.monotonic()
        self.browser.choose_files([path])
        self.browser.wait_until_done(1)
        self.assertLess(time.monotonic() - started, 10)
        self.assert_rows_match_console(self.work, ["huge.bin"])
        heap = self.browser.driver.execute_script("return performance.memory.usedJSHeapSize")
        self.assertLess(heap, 64 << 20)

    def test_a_thousand_images(self):
        folder = os.path.join(self.work, "batch")
        images = {}
        for i in range(1000):
            images["batch/image-%04d.bin" % i] = sample_image() if i % 10 else bytes(2000)
        write_images(self.work, images)
        self.browser.choose_folder(folder)
        self.browser.wait_until_done(len(images))
        paths = sorted(images)
        rows = self.browser.rows()
        self.assertEqual([row[0] for row in rows], paths)
        self.assertEqual(self.browser.summary(),
                         "1000 images: 900 found, 100 not found, 0 read errors.")
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            lines = list(pool.map(lambda p: console_line(self.work, p), paths))
        self.assertEqual([row[1] for row in rows], lines)
        self.assertEqual(self.browser.save_log(), console_log(self.work, paths))

    def test_sorting_orders_rows_and_the_saved_log(self):
        images = {
            "b.bin": with_code(512, 0x40, version_code([0x20, 1, 1, 1, 1, 1])),
            "a.bin": with_code(512, 0x40, version_code([0x30, 1, 1, 1, 1, 1])),
            "c.bin": bytes(100),
            "d.bin": b"",
            "e.bin": with_code(512, 0x40, version_code([0x10, 1, 1, 1, 1, 1])),
        }
        paths = write_images(self.work, images)
        self.browser.choose_files(paths)
        self.browser.wait_until_done(len(paths))
        self.browser.sort_by("version")
        by_version = ["e.bin", "b.bin", "a.bin", "c.bin", "d.bin"]
        self.assertEqual([row[0] for row in self.browser.rows()], by_version)
        self.assertEqual(self.browser.save_log(), console_log(self.work, by_version))
        self.browser.sort_by("version")
        self.assertEqual([row[0] for row in self.browser.rows()], by_version[::-1])
        self.browser.sort_by("path")
        self.assertEqual([row[0] for row in self.browser.rows()], sorted(images))
        header = self.browser.driver.find_element(By.CSS_SELECTOR, "thead th:first-child")
        self.assertEqual(header.get_attribute("aria-sort"), "ascending")

    def test_no_request_leaves_the_page(self):
        paths = write_images(self.work, {"found.bin": sample_image()})
        self.browser.choose_files(paths)
        self.browser.wait_until_done(1)
        self.browser.save_log()
        # The page's own policy forbids connections outright: a script's attempt is refused
        # by it, not merely by a network that is not there.
        refused_by = self.browser.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "let directive = 'nothing';"
            "document.addEventListener('securitypolicyviolation',"
            "                          (event) => { directive = event.effectiveDirective; });"
            "fetch('https://example.org/').then(() => done('fetched'),"
            "                                   () => setTimeout(() => done(directive), 100));")
        self.assertEqual(refused_by, "connect-src")
        network = [url for url in self.browser.requests()
                   if not url.startswith(("file:", "blob:", "data:"))]
        self.assertEqual(network, [])
        self.assertEqual(self.browser.driver.execute_script(
            "return performance.getEntriesByType('resource').length"), 0)


def screenshot(path, width, height, zoom, dark):
    """The page with results, as a picture: the real images when they are here, and the
    console suite's cases."""
    browser = Browser(width=width, height=height, dark=dark)
    work = tempfile.mkdtemp(prefix="tolmarik-screenshot-")
    try:
        browser.open()
        if zoom != 1:
            browser.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
                "width": int(width / zoom), "height": int(height / zoom),
                "deviceScaleFactor": zoom, "mobile": False})
        images = {}
        fixtures = fixtures_dir()
        if fixtures is not None:
            for name in sorted(os.listdir(fixtures)):
                if name.endswith(".bin"):
                    with open(os.path.join(fixtures, name), "rb") as f:
                        images["firmware/" + name] = f.read()
        images["firmware/blank.bin"] = bytes(4096)
        images["firmware/empty.bin"] = b""
        write_images(work, images)
        browser.choose_folder(os.path.join(work, "firmware"))
        browser.wait_until_done(len(images))
        # The whole page, however long.
        shot = browser.driver.execute_cdp_cmd("Page.captureScreenshot",
                                              {"format": "png", "captureBeyondViewport": True})
        with open(path, "wb") as f:
            f.write(base64.b64decode(shot["data"]))
    finally:
        browser.close()
        shutil.rmtree(work, ignore_errors=True)


def bench(count, rounds):
    """COUNT copies of a 64 KiB image: the console tool's batch, two at a time into one log,
    and the page, from the moment the folder is chosen until every row is shown. Rounds of
    the two take turns, so that whatever else the machine does weighs on both alike."""
    work = tempfile.mkdtemp(prefix="tolmarik-bench-")
    browser = Browser()
    console_ms = []
    page_ms = []
    try:
        image = sample_image() + b"\xFF" * (WINDOW - len(sample_image()))
        write_images(work, {"batch/image-%04d.bin" % i: image for i in range(count)})
        for _ in range(rounds):
            log = os.path.join(work, "tolmarik.txt")
            if os.path.exists(log):
                os.remove(log)
            started = time.monotonic()
            subprocess.run("find batch -name '*.bin' -print0 | xargs -0 -P 2 -I{} '%s' {} y"
                           " >/dev/null" % tool_path(), shell=True, cwd=work, check=False)
            console_ms.append((time.monotonic() - started) * 1000)
            with open(log, "rb") as f:
                if f.read().count(b"\r\n") != count:
                    raise AssertionError("the console batch lost lines")
            browser.open()
            browser.choose_folder(os.path.join(work, "batch"))
            browser.wait_until_done(count)
            page_ms.append(int(browser.driver.execute_script(
                "return document.body.dataset.elapsedMs")))
    finally:
        browser.close()
        shutil.rmtree(work, ignore_errors=True)
    console = statistics.median(console_ms)
    page = statistics.median(page_ms)
    print("console, xargs -P 2: %d images, median %.0f ms of %d rounds" % (count, console, rounds))
    print("page: %d images, median %.0f ms from the choice to the last row" % (count, page))
    print("page/console: %.2f" % (page / console))


def main():
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--bench", type=int)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--screenshot")
    parser.add_argument("--width", type=int, default=1200)
    parser.add_argument("--height", type=int, default=900)
    parser.add_argument("--zoom", type=float, default=1)
    parser.add_argument("--dark", action="store_true")
    args, rest = parser.parse_known_args()
    if args.bench:
        bench(args.bench, args.rounds)
        return
    if args.screenshot:
        screenshot(args.screenshot, args.width, args.height, args.zoom, args.dark)
        return
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
