#!/usr/bin/python3
"""The page as users meet it: opened from disk in a browser of each engine (Chromium, Firefox,
WebKit), fed files through its pickers and by drops, and checked against the console tool
itself, run on the same files: each row must be the line the tool prints, and the saved log
the log the tool writes.

  page_test.py [unittest options]   run the tests
  page_test.py --screenshot FILE [--width PX] [--height PX] [--zoom FACTOR] [--dark]
               [--printed]          save a picture of the page with results (or of its
                                    printout's first page), and nothing else
  page_test.py --bench COUNT [--rounds N]
                                    time COUNT images of 64 KiB in the page and in the console
                                    tool's batch (xargs -P 2), N rounds each, and print medians
  page_test.py --many COUNT         COUNT images made up in the page: time to show them and
                                    to scroll to the last, and in Chromium peak JS heap, sort
                                    and save

Environment: TOLMARIK_PAGE (the built page), TOLMARIK_BIN (the console tool), TOLMARIK_FIXTURES
(the shared fixtures folder; its cases are skipped when it is absent), TOLMARIK_ENGINE
(chromium, the default; firefox; webkit). Needs Debian's python3-selenium and, for each
engine: chromium and chromium-driver; firefox-esr, node and `npm ci` (puppeteer-core, which
speaks WebDriver BiDi, since Debian has no geckodriver); webkit2gtk-driver and xvfb. Cases that
an engine's driver cannot make (choosing a folder, a drop through the browser) are Chromium's
alone. Screenshots and timings are Chromium's.
"""
import argparse
import base64
import concurrent.futures
import json
import os
import re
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
from selenium.webdriver.remote.remote_connection import RemoteConnection
from selenium.webdriver.webkitgtk.options import Options as WebKitGTKOptions

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
WEBKITDRIVER = "/usr/bin/WebKitWebDriver"
FIREFOX = "/usr/bin/firefox-esr"
MINIBROWSER = "/usr/lib/%s-linux-gnu/webkit2gtk-4.1/MiniBrowser" % os.uname().machine
HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
WINDOW = 65536


def page_path():
    return os.path.abspath(os.environ.get("TOLMARIK_PAGE", os.path.join(
        SOURCE, "build", "web", "tolmarik-web.html")))


def tool_path():
    return os.path.abspath(os.environ.get("TOLMARIK_BIN", os.path.join(
        SOURCE, "build", "default", "tolmarik")))


def axe_path():
    """axe-core, as npm installs it from the lockfile (npm ci)."""
    return os.path.join(SOURCE, "node_modules", "axe-core", "axe.min.js")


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

# A drop of files made up in the page: a folder drop delivers FileSystemEntry objects, which a
# script cannot make, so these stand in for them with the same methods.
MADE_UP_DROP = """
const specs = arguments[0];
const folders = arguments[1];
const decode = (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
const name = (path) => path.split('/').pop();
function fileOf(made) {
    if (made.fails) {
        return { name: name(made.path), size: 100, lastModified: 1, slice() {
            throw new DOMException('no', made.fails); } };
    }
    const bytes = made.data !== undefined ? decode(made.data) : new Uint8Array(made.zeros || 0);
    if (made.slow || made.claims) {
        // Read later, or fewer bytes than the file had when it was chosen.
        return { name: name(made.path), size: made.claims || bytes.length, lastModified: 1,
                 slice: () => ({ arrayBuffer: () => new Promise((resolve) =>
                     setTimeout(() => resolve(bytes.buffer), made.slow || 0)) }) };
    }
    return new File([bytes], name(made.path), { lastModified: 1 });
}
function fileEntry(made) {
    return { isFile: true, isDirectory: false, name: name(made.path), fullPath: '/' + made.path,
             file(resolve, reject) { setTimeout(() => made.withheld
                 ? reject(new DOMException('no', 'NotFoundError')) : resolve(fileOf(made))); } };
}
function folderEntry(fullPath, children) {
    return { isFile: false, isDirectory: true, name: name(fullPath), fullPath,
             createReader() {
                 let at = 0;
                 return { readEntries(resolve) {
                     const batch = children.slice(at, at + 100);
                     at += batch.length;
                     setTimeout(() => resolve(batch));
                 } };
             } };
}
let items;
if (folders) {
    const tree = new Map();
    for (const made of specs) {
        const parts = made.path.split('/');
        let level = tree;
        for (const part of parts.slice(0, -1)) {
            if (!level.has(part)) level.set(part, new Map());
            level = level.get(part);
        }
        level.set(parts[parts.length - 1], made);
    }
    const entryOf = (key, node, parent) => node instanceof Map
        ? folderEntry(parent + '/' + key,
                      Array.from(node, ([k, v]) => entryOf(k, v, parent + '/' + key)))
        : fileEntry(node);
    items = Array.from(tree, ([key, node]) => ({ kind: 'file',
        webkitGetAsEntry: () => entryOf(key, node, ''), getAsFile: () => null }));
} else {
    items = specs.map((made) => ({ kind: 'file', webkitGetAsEntry: () => null,
                                   getAsFile: () => fileOf(made) }));
}
const drop = new Event('drop', { bubbles: true, cancelable: true });
Object.defineProperty(drop, 'dataTransfer', { value: { items, files: [] } });
document.body.dispatchEvent(drop);
"""

class Browser:
    """The page in one engine, as the tests use it. Each engine's driver runs scripts with
    selenium's conventions (execute_script, execute_async_script); what only some engines'
    drivers can do is named in `can`, and a test that needs it is skipped elsewhere."""
    name = ""
    can = frozenset()

    def needs(self, what):
        if what not in self.can:
            raise unittest.SkipTest("%s's driver cannot %s" % (self.name, what))

    def open(self):
        """The page, fresh, from disk."""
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

    def wait_until_done(self, count, timeout=60):
        self.wait_for(lambda: self.state() == "done" and self.row_count() == count,
                      "the page did not show %d results" % count, timeout)

    def row_count(self):
        """How many rows the table says it has (aria-rowcount, less the header)."""
        return self.driver.execute_script(
            "return Number(document.getElementById('results').getAttribute('aria-rowcount'))"
            " - 1")

    def drawn_rows(self):
        """How many rows are in the table's markup now."""
        return self.driver.execute_script(
            "return document.querySelectorAll('#results tbody tr[aria-rowindex]').length")

    def notice(self):
        return self.driver.execute_script(
            "const notice = document.getElementById('notice');"
            "return notice.hidden ? '' : notice.textContent")

    def summary(self):
        return self.driver.execute_script("return document.getElementById('summary').textContent")

    def press(self, element_id):
        """Presses a button with the keyboard, as a user without a mouse does."""
        self.press_selector("#" + element_id)

    def sort_by(self, key):
        self.press_selector("thead button[data-sort='%s']" % key)

    def page_errors(self):
        return self.driver.execute_script("return window.pageErrors || []")

    def set_filter(self, text, shown):
        """Types text into the filter, as a keyboard would, and waits until the page shows
        the number of rows it should."""
        self.driver.execute_script(
            "const field = document.getElementById('filter');"
            "field.focus(); field.value = arguments[0];"
            "field.dispatchEvent(new InputEvent('input', {bubbles: true, data: arguments[0]}));",
            text)
        self.wait_for(lambda: self.driver.execute_script(
                          "return document.body.dataset.filter") == text.lower() and
                      self.row_count() == shown, "the filter was not taken up", 10)

    # Scrolls the list's end to the bottom of the window and reports the last row drawn: its
    # place among all rows, its path, and whether it lies wholly in the window.
    LAST_ROW = """
        const done = arguments[arguments.length - 1];
        const frame = () => new Promise((resolve) => requestAnimationFrame(() =>
            requestAnimationFrame(resolve)));
        (async () => {
            for (let round = 0; round < 3; round += 1) {
                const body = document.querySelector('#results tbody');
                const bottom = body.getBoundingClientRect().bottom + window.scrollY;
                window.scrollTo(0, bottom - window.innerHeight);
                await frame();
            }
            const rows = Array.from(document.querySelectorAll('#results tbody tr[aria-rowindex]'));
            const last = rows[rows.length - 1];
            const box = last.getBoundingClientRect();
            done([Number(last.getAttribute('aria-rowindex')), last.cells[0].textContent,
                  box.top >= 0 && box.bottom <= window.innerHeight + 1]);
        })();
    """

    def last_row(self):
        return self.driver.execute_async_script(self.LAST_ROW)

    def header_names(self):
        """Each column header's accessible name: its text, less what is hidden from
        assistive technology."""
        return self.driver.execute_script(
            "return Array.from(document.querySelectorAll('thead button'), (button) => {"
            "  const name = button.cloneNode(true);"
            "  name.querySelectorAll('[aria-hidden=\"true\"]').forEach((n) => n.remove());"
            "  return name.textContent.trim(); });")

    def drop_made_up(self, specs, folders=True):
        """Drops files made up in the page, each {"path", and "data" (base64) or "zeros"
        (a size); or "fails" (listed, but reading raises that DOMException, as a browser's
        does for a file that changed or went), "withheld" (listed but never handed over),
        "slow" (read that many ms late) or "claims" (a size larger than what is read, as a file
        that shrank after it was chosen)}. With folders, as entries of the folders in their
        paths, read in batches of 100 as browsers hand them out; without, as loose files."""
        self.driver.execute_script(MADE_UP_DROP, specs, folders)

    def choose_files(self, paths):
        self.set_files("file-picker", paths)

    def drop_files(self, paths):
        """Drops files on the page, as a file manager does (without folders: a drop made by a
        script carries files only)."""
        self.driver.execute_script(
            "const input = document.createElement('input');"
            "input.type = 'file'; input.multiple = true; input.id = 'drop-source';"
            "input.hidden = true; document.body.append(input);")
        self.set_files("drop-source", paths)
        self.driver.execute_script(
            "const input = document.getElementById('drop-source');"
            "const transfer = new DataTransfer();"
            "for (const file of input.files) transfer.items.add(file);"
            "input.remove();"
            "for (const type of ['dragenter', 'dragover', 'drop'])"
            "  document.body.dispatchEvent(new DragEvent(type, {bubbles: true, cancelable: true,"
            "                                                  dataTransfer: transfer}));")

    # Every row, as a reader scrolling down the page sees it: only the rows in view are in the
    # table, each with its place among all of them (aria-rowindex). [path, console's words].
    ROWS_SCRIPT = """
        const done = arguments[arguments.length - 1];
        const withReasons = arguments[0];
        const table = document.getElementById('results');
        const total = Number(table.getAttribute('aria-rowcount')) - 1;
        const seen = new Map();
        const frame = () => new Promise((resolve) => requestAnimationFrame(() =>
            requestAnimationFrame(resolve)));
        (async () => {
            for (let y = 0; ; y += Math.max(window.innerHeight / 2, 100)) {
                window.scrollTo(0, y);
                await frame();
                for (const row of table.querySelectorAll('tbody tr[aria-rowindex]')) {
                    const cells = row.cells;
                    const words = cells[1].querySelector('.words').textContent;
                    const reason = cells[1].querySelector('.reason').textContent;
                    seen.set(Number(row.getAttribute('aria-rowindex')),
                             withReasons ? [cells[0].textContent, words, reason]
                                         : [cells[0].textContent, words]);
                }
                if (seen.size >= total ||
                    y > document.documentElement.scrollHeight) {
                    break;
                }
            }
            window.scrollTo(0, 0);
            await frame();
            done(Array.from(seen.keys()).sort((a, b) => a - b).map((i) => seen.get(i)));
        })();
    """

    def rows(self, reasons=False):
        return self.driver.execute_async_script(self.ROWS_SCRIPT, reasons)

    # Where a driver has no downloads to look at, the saved log is taken as the page hands it
    # to the browser: the blob behind the link it clicks, which then goes nowhere.
    CAPTURE_SAVE = """
        if (!window.savedLogs) {
            window.savedLogs = [];
            const original = URL.createObjectURL;
            URL.createObjectURL = (blob) => {
                window.savedLogs.push(blob);
                return original.call(URL, blob);
            };
            document.addEventListener('click', (event) => {
                if (event.target instanceof HTMLAnchorElement && event.target.download) {
                    event.preventDefault();
                }
            }, true);
        }
        window.savedLogs.length = 0;
    """
    SAVED_LOG = """
        const done = arguments[arguments.length - 1];
        const look = () => {
            if (window.savedLogs.length === 0) {
                setTimeout(look, 20);
                return;
            }
            const reader = new FileReader();
            reader.onload = () => done(reader.result.split(',')[1] || '');
            reader.readAsDataURL(window.savedLogs[0]);
        };
        look();
    """

    def save_log(self):
        """Presses the save button with the keyboard and returns the saved file's bytes."""
        self.driver.execute_script(self.CAPTURE_SAVE)
        self.press("save-log")
        return base64.b64decode(self.driver.execute_async_script(self.SAVED_LOG))


class Chromium(Browser):
    name = "chromium"
    can = frozenset({"choose folders", "drop through the browser", "measure the heap",
                     "list requests", "show dark mode", "save downloads", "print",
                     "zoom"})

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
        self.set_dark(dark)
        # Whatever goes wrong in the page's script is kept, for the tests to see.
        self.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": (
            "window.pageErrors = [];"
            "window.addEventListener('error', (e) => window.pageErrors.push(String(e.message)));"
            "window.addEventListener('unhandledrejection',"
            "                        (e) => window.pageErrors.push(String(e.reason)));")})

    def close(self):
        self.driver.quit()
        shutil.rmtree(self.profile, ignore_errors=True)
        shutil.rmtree(self.downloads, ignore_errors=True)

    def open(self):
        """The page, fresh, from disk; the record of requests starts here."""
        self.driver.get_log("performance")
        super().open()

    def set_dark(self, dark):
        self.driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": [
            {"name": "prefers-color-scheme", "value": "dark" if dark else "light"}]})

    def set_viewport(self, width, height, zoom=1):
        """The page as a window of width by height CSS px shows it, zoomed by zoom (a window
        is never narrower than 500 px: a narrower one, a phone's, is emulated)."""
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": width, "height": height, "deviceScaleFactor": zoom,
            "mobile": width < 500})

    def print_pdf(self):
        return base64.b64decode(self.driver.execute_cdp_cmd(
            "Page.printToPDF", {"printBackground": False})["data"])

    def press_selector(self, selector):
        self.driver.find_element(By.CSS_SELECTOR, selector).send_keys(Keys.ENTER)

    def set_files(self, element_id, paths):
        self.driver.find_element(By.ID, element_id).send_keys("\n".join(paths))

    def choose_folder(self, folder):
        self.driver.find_element(By.ID, "folder-picker").send_keys(folder)

    def real_drop(self, paths):
        """Drops files from disk through the browser's own drag and drop, which delivers the
        drop only to a page that accepted the drag."""
        data = {"items": [], "files": paths, "dragOperationsMask": 1}
        for kind in ("dragEnter", "dragOver", "drop"):
            self.driver.execute_cdp_cmd("Input.dispatchDragEvent",
                                        {"type": kind, "x": 200, "y": 200, "data": data})

    def save_log(self):
        """Presses the save button with the keyboard and returns the downloaded file's
        bytes."""
        saved = os.path.join(self.downloads, "tolmarik.txt")
        if os.path.exists(saved):
            os.remove(saved)
        self.press("save-log")
        self.wait_for(lambda: os.path.exists(saved) and not os.path.exists(saved + ".crdownload"),
                      "no tolmarik.txt was saved", timeout=20)
        with open(saved, "rb") as f:
            return f.read()

    def requests(self):
        """Every URL the browser was asked to fetch since the page was opened."""
        urls = []
        for entry in self.driver.get_log("performance"):
            message = json.loads(entry["message"])["message"]
            if message["method"] == "Network.requestWillBeSent":
                urls.append(message["params"]["request"]["url"])
        return urls


class WebKit(Browser):
    """WebKitGTK, Safari's engine, through WebKitWebDriver, in a display of its own (Xvfb)."""
    name = "webkit"
    can = frozenset()

    def __init__(self):
        # Xvfb takes a display number that is free and says which.
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24",
                                      "-nolisten", "tcp"], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        os.environ["DISPLAY"] = ":" + self.xvfb.stdout.readline().strip()
        options = WebKitGTKOptions()
        options.binary_location = MINIBROWSER
        options.add_argument("--automation")
        # A driver that stops answering fails the test that asked, not the whole run's time:
        # no command takes longer than a script may (240 s).
        RemoteConnection.set_timeout(300)
        # One connection for every request: the driver never closes one its client has
        # closed, and a user's 1,024 descriptors run out within the suite.
        self.driver = webdriver.WebKitGTK(executable_path=WEBKITDRIVER, options=options,
                                          keep_alive=True)
        self.driver.set_script_timeout(240)
        # A window cannot be narrower than its own bar of controls, and asked to be, the driver
        # has been seen to wait for ever: the narrowest it takes is learnt once, on a blank
        # page, and no test asks for less.
        self.driver.get("about:blank")
        first = self.driver.get_window_rect()
        self.driver.set_window_size(320, 800)
        self.narrowest = self.driver.execute_script("return window.innerWidth")
        self.driver.set_window_size(first["width"], first["height"])

    def close(self):
        self.driver.quit()
        self.xvfb.kill()
        self.xvfb.wait()
        self.xvfb.stdout.close()

    def open(self):
        super().open()
        self.driver.execute_script(
            "window.pageErrors = [];"
            "window.addEventListener('error', (e) => window.pageErrors.push(String(e.message)));"
            "window.addEventListener('unhandledrejection',"
            "                        (e) => window.pageErrors.push(String(e.reason)));")

    def press_selector(self, selector):
        self.driver.find_element(By.CSS_SELECTOR, selector).send_keys(Keys.ENTER)

    def set_files(self, element_id, paths):
        self.driver.find_element(By.ID, element_id).send_keys("\n".join(paths))

    def set_viewport(self, width, height, zoom=1):
        # The window's frame may take some room: the page gets the width asked for.
        if width < self.narrowest:
            raise unittest.SkipTest("WebKit's window here is at least %d px wide" % self.narrowest)
        self.driver.set_window_size(width, height)
        inner = self.driver.execute_script("return window.innerWidth")
        if inner < width:
            self.driver.set_window_size(2 * width - inner, height)
            inner = self.driver.execute_script("return window.innerWidth")
        if inner != width:
            raise unittest.SkipTest("WebKit's window here is at least %d px wide" % inner)


class BridgeDriver:
    """Firefox through tests/web/firefox_bridge.mjs, with selenium's way of running scripts."""

    def __init__(self):
        self.home = tempfile.mkdtemp(prefix="tolmarik-firefox-")
        self.process = subprocess.Popen(
            ["node", os.path.join(HERE, "firefox_bridge.mjs")], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, text=True, env=dict(os.environ, HOME=self.home))

    def ask(self, **request):
        self.process.stdin.write(json.dumps(request) + "\n")
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        if not line:
            raise AssertionError("the Firefox bridge ended")
        reply = json.loads(line)
        if "error" in reply:
            raise AssertionError("Firefox: " + reply["error"])
        return reply["value"]

    def get(self, url):
        self.ask(do="get", url=url)

    def execute_script(self, script, *args):
        return self.ask(do="script", script=script, args=list(args))

    def execute_async_script(self, script, *args):
        return self.ask(do="script", script=script, args=list(args), **{"async": True})

    def quit(self):
        try:
            self.ask(do="quit")
        except AssertionError:
            pass
        self.process.wait(timeout=30)
        shutil.rmtree(self.home, ignore_errors=True)


class Firefox(Browser):
    """Firefox ESR over WebDriver BiDi (puppeteer-core), which sets files but not folders."""
    name = "firefox"
    can = frozenset({"print"})

    def __init__(self):
        self.driver = BridgeDriver()

    def close(self):
        self.driver.quit()

    # Keys sent over BiDi reach a focused button in headless Firefox without pressing it; a
    # click does.
    def press_selector(self, selector):
        self.driver.ask(do="click", selector=selector)

    def set_files(self, element_id, paths):
        self.driver.ask(do="files", id=element_id, paths=paths)

    def set_viewport(self, width, height, zoom=1):
        self.driver.ask(do="viewport", width=width, height=height)

    def print_pdf(self):
        return base64.b64decode(self.driver.ask(do="pdf"))


ENGINES = {"chromium": Chromium, "webkit": WebKit, "firefox": Firefox}


def engine():
    return os.environ.get("TOLMARIK_ENGINE", "chromium")


# A dropped folder of many files, made up in the page: two files, each listed under many names
# ("big/image-NNNNNN.bin"), every third one without a version.
MANY_NAMES_DROP = """
const count = arguments[0];
const found = new File([Uint8Array.from(atob(arguments[1]), (c) => c.charCodeAt(0))], 'found');
const blank = new File([new Uint8Array(8)], 'blank');
const soon = (f) => Promise.resolve().then(f);
const children = [];
for (let i = 0; i < count; i += 1) {
    const file = i % 3 ? found : blank;
    children.push({ isFile: true, isDirectory: false,
                    fullPath: '/big/image-' + String(i).padStart(7, '0') + '.bin',
                    file: (resolve) => soon(() => resolve(file)) });
}
const folder = { isFile: false, isDirectory: true, fullPath: '/big',
    createReader() { let at = 0; return { readEntries(resolve) {
        const batch = children.slice(at, at + 100); at += batch.length;
        soon(() => resolve(batch)); } }; } };
const items = [{ kind: 'file', webkitGetAsEntry: () => folder, getAsFile: () => null }];
const drop = new Event('drop', { bubbles: true, cancelable: true });
Object.defineProperty(drop, 'dataTransfer', { value: { items, files: [] } });
document.body.dispatchEvent(drop);
"""


# ---- the tests ----------------------------------------------------------------------------

def b64(content):
    return base64.b64encode(content).decode("ascii")


# Characters that would hide themselves in a name, and the marks the page shows for them.
HIDDEN = re.compile("[\u0000-\u001f\u007f-\u009f\u00ad\u061c\u115f\u1160\u180e"
                    "\u200b\u200e\u200f\u2028-\u202e\u2060-\u206f\ufeff\ufff9-\ufffb]")


def shown(name):
    """A name as the page shows it."""
    named = {"\n": "\\n", "\r": "\\r", "\t": "\\t"}
    return HIDDEN.sub(lambda m: named.get(m.group(0), "<U+%04X>" % ord(m.group(0))), name)


class PageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        needed = {"chromium": (CHROMIUM, CHROMEDRIVER), "webkit": (WEBKITDRIVER, MINIBROWSER),
                  "firefox": (FIREFOX,)}[engine()]
        for path in (page_path(), tool_path(), axe_path()) + needed:
            if not os.path.exists(path):
                raise AssertionError("missing: " + path)
        cls.browser = ENGINES[engine()]()

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="tolmarik-page-test-")
        self.browser.open()

    def tearDown(self):
        errors = self.browser.page_errors()
        shutil.rmtree(self.work, ignore_errors=True)
        self.assertEqual(errors, [], "the page's script failed")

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
                         "%d images: %d found, %d not found, 1 read error (1 empty file)."
                         % (len(names), found, len(names) - found - 1))
        self.assertEqual(self.browser.notice(),
                         "Saved tolmarik.txt with %d lines. 1 image could not be read and has "
                         "no line." % (len(names) - 1))

    def test_folder_with_subfolders_and_names_in_any_script(self):
        images = {
            "images/прошивка.bin": sample_image(),
            "images/固件/141126.bin": sample_image(),
            "images/固件/空.bin": b"",
            "images/a/b/c/😀 deep.bin": bytes(300),
            "images/a/café.bin": sample_image() + b"x",
        }
        write_images(self.work, images)
        self.browser.needs("choose folders")
        self.browser.choose_folder(os.path.join(self.work, "images"))
        self.browser.wait_until_done(len(images))
        paths = sorted(images)
        self.assert_rows_match_console(self.work, paths)
        saved = self.browser.save_log()
        self.assertEqual(saved, console_log(self.work, paths))
        self.assertIn("images/прошивка.bin - 261211_01_02_10 [6]\r\n".encode("utf-8"), saved)

    def test_names_show_their_hidden_characters_and_keep_their_bytes(self):
        images = {
            "names/a<b>c.bin": sample_image(),
            "names/<img src=x onerror=window.injected=1>.bin": sample_image(),
            "names/line\nbreak.bin": sample_image(),
            "names/two\nline\nbreaks.bin": sample_image(),
            # Shown plainly, this reads "drop/nib.png", and is no PNG.
            "names/\u202egnp.bin": sample_image(),
            "names/tab\there.bin": bytes(10),
            "names/&amp;.bin": bytes(10),
        }
        write_images(self.work, images)
        self.browser.drop_made_up([{"path": path, "data": b64(content)}
                                   for path, content in images.items()])
        self.browser.wait_until_done(len(images))
        paths = sorted(images)
        self.assertEqual(self.browser.rows(),
                         [[shown(path), console_line(self.work, path)] for path in paths])
        self.assertEqual(shown("names/\u202egnp.bin"), "names/<U+202E>gnp.bin")
        self.assertEqual(self.browser.driver.execute_script(
            "return [document.querySelectorAll('#results img, #results b').length,"
            "        window.injected === undefined,"
            "        document.querySelectorAll('#results .mark').length]"), [0, True, 5])
        saved = self.browser.save_log()
        self.assertEqual(saved, console_log(self.work, paths))
        self.assertIn(b"names/two\r\nline\r\nbreaks.bin - 261211_01_02_10 [6]\r\n", saved)
        self.assertIn("names/\u202egnp.bin - 261211_01_02_10 [6]\r\n".encode("utf-8"), saved)

    def test_dropped_files_give_the_console_line(self):
        images = {"dropped.bin": sample_image(), "nothing.bin": bytes(10)}
        paths = write_images(self.work, images)
        self.browser.drop_files(paths)
        self.browser.wait_until_done(len(paths))
        self.assert_rows_match_console(self.work, sorted(images))

    def test_a_drop_through_the_browser_reaches_the_page(self):
        # Headless Chromium delivers such a drop, but will not hand over its files' bytes.
        self.browser.needs("drop through the browser")
        images = {"one.bin": sample_image(), "two.bin": bytes(10)}
        paths = write_images(self.work, images)
        self.browser.real_drop(paths)
        self.browser.wait_until_done(len(paths))
        self.assertEqual([row[0] for row in self.browser.rows()], sorted(images))

    def test_a_dropped_folder_gives_every_file_below_it(self):
        # More files in one folder than a browser hands out in one batch, in folders below
        # folders, and files the browser lists but does not hand over.
        specs = [{"path": "drop/many/image-%03d.bin" % i, "data": b64(sample_image())}
                 for i in range(250)]
        specs += [{"path": "drop/a/b/deep.bin", "zeros": 100},
                  {"path": "drop/a/withheld.bin", "withheld": True},
                  {"path": "drop/a/empty.bin", "zeros": 0}]
        self.browser.drop_made_up(specs)
        self.browser.wait_until_done(len(specs))
        rows = self.browser.rows(reasons=True)
        self.assertEqual([row[0] for row in rows], sorted(made["path"] for made in specs))
        by_path = {row[0]: row[1:] for row in rows}
        self.assertEqual(by_path["drop/a/b/deep.bin"], ["Image version not found", ""])
        self.assertEqual(by_path["drop/a/withheld.bin"],
                         ["Read File Error", "(the browser could not read it)"])
        self.assertEqual(by_path["drop/a/empty.bin"], ["Read File Error", "(empty file)"])
        self.assertEqual(by_path["drop/many/image-249.bin"],
                         ["Img version: 261211_01_02_10 [6]", ""])

    def test_a_file_that_fails_to_read_costs_no_other_its_result(self):
        # One group of files read together, one of which fails: each is then read on its own.
        specs = [{"path": "a-found.bin", "data": b64(sample_image())},
                 {"path": "b-empty.bin", "zeros": 0},
                 {"path": "c-changed.bin", "fails": "NotReadableError"},
                 {"path": "d-blank.bin", "zeros": 5000},
                 {"path": "e-found.bin", "data": b64(sample_image())},
                 {"path": "f-gone.bin", "fails": "NotFoundError"},
                 {"path": "g-refused.bin", "fails": "AbortError"},
                 {"path": "h-shrunk.bin", "zeros": 50, "claims": 5000}]
        self.browser.drop_made_up(specs, folders=False)
        self.browser.wait_until_done(len(specs))
        self.assertEqual(self.browser.rows(reasons=True), [
            ["a-found.bin", "Img version: 261211_01_02_10 [6]", ""],
            ["b-empty.bin", "Read File Error", "(empty file)"],
            ["c-changed.bin", "Read File Error", "(changed since it was chosen)"],
            ["d-blank.bin", "Image version not found", ""],
            ["e-found.bin", "Img version: 261211_01_02_10 [6]", ""],
            ["f-gone.bin", "Read File Error", "(gone or changed since it was chosen)"],
            ["g-refused.bin", "Read File Error", "(the browser could not read it)"],
            ["h-shrunk.bin", "Read File Error", "(changed since it was chosen)"]])
        self.assertEqual(self.browser.summary(),
                         "8 images: 2 found, 1 not found, 5 read errors (1 empty file).")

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
        if "measure the heap" in self.browser.can:
            heap = self.browser.driver.execute_script(
                "return performance.memory.usedJSHeapSize")
            self.assertLess(heap, 64 << 20)

    def test_a_thousand_images(self):
        folder = os.path.join(self.work, "batch")
        images = {}
        for i in range(1000):
            images["batch/image-%04d.bin" % i] = sample_image() if i % 10 else bytes(2000)
        written = write_images(self.work, images)
        cwd = self.work
        if "choose folders" in self.browser.can:
            self.browser.choose_folder(folder)
        else:
            # The page shows the names alone: the console tool is run in the folder.
            self.browser.choose_files(written)
            images = {os.path.basename(path): content for path, content in images.items()}
            cwd = folder
        self.browser.wait_until_done(len(images))
        # Only the rows in view are drawn; a reader scrolling down meets every one. Each says
        # where it stands among all (the header is row 1).
        self.assertLess(self.browser.drawn_rows(), 200)
        indexes = self.browser.driver.execute_script(
            "window.scrollTo(0, 0);"
            "return Array.from(document.querySelectorAll('#results tbody tr[aria-rowindex]'),"
            "                  (row) => Number(row.getAttribute('aria-rowindex')));")
        self.assertEqual(indexes, list(range(2, 2 + len(indexes))))
        paths = sorted(images)
        rows = self.browser.rows()
        self.assertEqual([row[0] for row in rows], paths)
        self.assertEqual(self.browser.summary(),
                         "1000 images: 900 found, 100 not found, 0 read errors.")
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            lines = list(pool.map(lambda p: console_line(cwd, p), paths))
        self.assertEqual([row[1] for row in rows], lines)
        self.assertEqual(self.browser.save_log(), console_log(cwd, paths))

    def test_more_files_than_are_read_at_once_and_then_more(self):
        specs = [{"path": "first/image-%03d.bin" % i, "zeros": 10} for i in range(600)]
        self.browser.drop_made_up(specs)
        self.browser.wait_until_done(600)
        self.browser.drop_made_up([{"path": "second.bin", "data": b64(sample_image())}],
                                  folders=False)
        self.browser.wait_until_done(601, timeout=20)

    def test_a_large_batch_sorted_while_it_is_read(self):
        # A dropped folder of many files: two made-up files, each listed under many names.
        count = 150000
        self.browser.driver.execute_script(
            MANY_NAMES_DROP, count, b64(with_code(64, 0, version_code([1, 2, 3, 4, 5, 6]))))
        self.browser.wait_for(lambda: self.browser.row_count() == count, "no rows")
        self.browser.sort_by("version")
        progress = []
        self.browser.wait_for(lambda: progress.append(self.browser.summary()) or
                              self.browser.state() == "done", "not done", timeout=240)
        self.assertEqual(self.browser.summary(),
                         "%d images: %d found, %d not found, 0 read errors."
                         % (count, count - (count + 2) // 3, (count + 2) // 3))
        self.assertLess(self.browser.drawn_rows(), 200)
        # The whole order, as the log is saved in it: every found image (one version, so in
        # the order they came) before every one without a version.
        names = ["big/image-%07d.bin" % i for i in range(count)]
        found = [name + " - 010203_04_05_06 [6]" for i, name in enumerate(names) if i % 3]
        blank = [name + " - Not found" for i, name in enumerate(names) if not i % 3]
        self.assertEqual(self.browser.save_log().decode("ascii").split("\r\n"),
                         found + blank + [""])

    def test_version_sort_is_kept_up_while_images_are_read(self):
        # Read slowly, three groups at once over some seconds, each in path order: sorted
        # meanwhile, the rows read so far lead, and no row still to be read sits among them.
        specs = [{"path": "slow/image-%03d.bin" % i, "slow": 40,
                  "data": b64(sample_image() if i % 2 else bytes(100))} for i in range(150)]
        self.browser.drop_made_up(specs, folders=False)
        self.browser.wait_for(lambda: self.browser.row_count() == 150, "no rows")
        self.browser.sort_by("version")
        time.sleep(1)
        summary = self.browser.summary()
        kinds = self.browser.driver.execute_script(
            "window.scrollTo(0, 0);"
            "return Array.from(document.querySelectorAll('#results tbody tr[aria-rowindex]'),"
            "                  (row) => row.cells[1].className.split(' ')[1]);")
        read = int(re.search(r"\((\d+) read so far\)", summary).group(1))
        self.assertGreater(read, len(kinds), "too few read yet: the test shows nothing")
        self.assertNotIn("pending", kinds)
        self.browser.wait_until_done(150)

    # Each case: images (path: content), the sorts pressed in turn, and the order after each.
    SORT_CASES = [
        ("by_version_then_unreadable", {
            "b.bin": with_code(512, 0x40, version_code([0x20, 1, 1, 1, 1, 1])),
            "a.bin": with_code(512, 0x40, version_code([0x30, 1, 1, 1, 1, 1])),
            "c.bin": bytes(100),
            "d.bin": b"",
            "e.bin": with_code(512, 0x40, version_code([0x10, 1, 1, 1, 1, 1])),
        }, [("version", ["e.bin", "b.bin", "a.bin", "c.bin", "d.bin"]),
            ("version", ["d.bin", "c.bin", "a.bin", "b.bin", "e.bin"]),
            ("path", ["a.bin", "b.bin", "c.bin", "d.bin", "e.bin"])]),
        # The same version text: the store count decides, whatever the paths.
        ("store_count_breaks_a_tie", {
            "a.bin": with_code(512, 0x40, version_code([9, 9, 9, 9, 9, 9, 9])),
            "b.bin": with_code(512, 0x40, version_code([9, 9, 9, 9, 9, 9])),
        }, [("version", ["b.bin", "a.bin"]), ("version", ["a.bin", "b.bin"])]),
        # Rows that compare equal keep their order, in either direction.
        ("equal_rows_keep_their_order", {
            "x1.bin": sample_image(), "x2.bin": sample_image(), "x0.bin": bytes(9),
        }, [("version", ["x1.bin", "x2.bin", "x0.bin"]),
            ("version", ["x0.bin", "x1.bin", "x2.bin"])]),
        # Code points, not a locale: capitals before small letters, accents after both.
        ("paths_by_code_point", {
            "e.bin": bytes(9), "B.bin": bytes(9), "É.bin": bytes(9), "a.bin": bytes(9),
            "Z.bin": bytes(9),
        }, [("path", ["B.bin", "Z.bin", "a.bin", "e.bin", "É.bin"])]),
    ]

    def test_sorting(self):
        for name, images, steps in self.SORT_CASES:
            with self.subTest(name):
                self.browser.open()
                folder = os.path.join(self.work, name)
                paths = write_images(folder, images)
                self.browser.choose_files(paths)
                self.browser.wait_until_done(len(paths))
                for key, order in steps:
                    self.browser.sort_by(key)
                    self.assertEqual([row[0] for row in self.browser.rows()], order)
                self.assertEqual(self.browser.save_log(), console_log(folder, order))

    def test_clear_and_choose_the_same_file_again(self):
        paths = write_images(self.work, {"again.bin": sample_image(), "blank.bin": bytes(9)})
        self.browser.choose_files(paths)
        self.browser.wait_until_done(2)
        self.browser.press("clear")
        self.browser.wait_for(lambda: self.browser.summary() == "No images yet.", "not cleared")
        self.assertEqual(self.browser.row_count(), 0)
        self.browser.choose_files(paths[:1])
        self.browser.wait_until_done(1)
        self.assertEqual(self.browser.summary(), "1 image: 1 found, 0 not found, 0 read errors.")

    def test_the_page_says_what_it_did(self):
        paths = write_images(self.work, {"a.bin": sample_image(), "b.bin": bytes(9)})
        self.browser.choose_files(paths)
        self.browser.wait_until_done(2)
        self.browser.choose_files(paths)
        self.browser.wait_for(lambda: self.browser.notice() != "", "no notice")
        self.assertEqual(self.browser.notice(),
                         "2 files are already in the list and were not added again.")
        self.assertEqual(self.browser.row_count(), 2)
        if "choose folders" in self.browser.can:
            empty = os.path.join(self.work, "empty-folder")
            os.makedirs(empty)
            self.browser.choose_folder(empty)
            self.browser.wait_for(lambda: self.browser.notice().startswith("No files came"),
                                  "no word on an empty folder")
        self.browser.save_log()
        self.assertEqual(self.browser.notice(), "Saved tolmarik.txt with 2 lines.")
        # Changed since it was chosen (the same size, a new time): a file of its own, and a
        # choice that adds every file it brings has nothing to say.
        self.browser.choose_files(paths)
        self.browser.wait_for(lambda: self.browser.notice().startswith("2 files are"),
                              "no notice")
        later = time.time() + 60
        os.utime(paths[0], (later, later))
        self.browser.choose_files(paths[:1])
        self.browser.wait_until_done(3)
        self.assertEqual(self.browser.notice(), "")
        self.assertEqual([row[0] for row in self.browser.rows()], ["a.bin", "b.bin", "a.bin"])

    def test_the_last_of_600000_rows_can_be_reached(self):
        # Taller than a browser lays out (Firefox stops at 17.9 million px), at any width.
        count = 600000
        self.browser.driver.execute_script(
            MANY_NAMES_DROP, count, b64(with_code(64, 0, version_code([1, 2, 3, 4, 5, 6]))))
        self.browser.wait_until_done(count, timeout=300)
        # Too many to print: the page says so before anyone prints.
        self.assertEqual(self.browser.driver.execute_script(
            "const note = document.getElementById('print-note');"
            "return note.hidden ? '' : note.textContent"),
            "A printout of this page holds the first 5000 of the 600000 rows shown, in this "
            "order; Save results log gives every image's line.")
        for width in (1280, 390):
            with self.subTest(width=width):
                self.browser.set_viewport(width, 800)
                self.assertEqual(self.browser.last_row(),
                                 [count + 1, "big/image-%07d.bin" % (count - 1), True])

    def test_the_filter(self):
        specs = [{"path": "f/a-141126.bin", "data": b64(with_code(512, 0x40, version_code(
                     [0x14, 0x11, 0x26, 0xA1, 0xCC, 0x40])))},
                 {"path": "f/B-blank.bin", "zeros": 100},
                 {"path": "f/c.bin", "data": b64(sample_image())},
                 {"path": "f/d-empty.bin", "zeros": 0},
                 {"path": "f/e-blank.bin", "zeros": 100}]
        self.browser.drop_made_up(specs)
        self.browser.wait_until_done(5)
        all_paths = sorted(made["path"] for made in specs)
        cases = [
            # Case aside, in the path or in the outcome.
            ("BLANK", ["f/B-blank.bin", "f/e-blank.bin"]),
            ("not FOUND", ["f/B-blank.bin", "f/e-blank.bin"]),
            ("141126_a1", ["f/a-141126.bin"]),
            ("empty file", ["f/d-empty.bin"]),
            ("nothing like it", []),
            ("", all_paths),
        ]
        for text, paths in cases:
            with self.subTest(text=text):
                self.browser.set_filter(text, len(paths))
                self.assertEqual([row[0] for row in self.browser.rows()], paths)
                self.assertEqual(self.browser.row_count(), len(paths))
                if text:
                    self.assertTrue(self.browser.summary().endswith(
                        "Showing %d of 5." % len(paths)), self.browser.summary())
        self.browser.set_filter("blank", 2)
        # The rows shown, copied as a table, as the clipboard would take them.
        self.browser.driver.execute_script(
            "window.copied = null;"
            "Object.defineProperty(navigator, 'clipboard', {configurable: true, value: {"
            "    writeText: (text) => { window.copied = text; return Promise.resolve(); }}});")
        self.browser.press("copy-shown")
        self.browser.wait_for(lambda: self.browser.notice().startswith("Copied"), "not copied")
        self.assertEqual(self.browser.driver.execute_script("return window.copied"),
                         "f/B-blank.bin\tImage version not found\n"
                         "f/e-blank.bin\tImage version not found\n")
        self.assertEqual(self.browser.notice(), "Copied 2 rows as text, tab-separated.")
        self.browser.sort_by("path")
        self.browser.sort_by("path")
        self.assertEqual([row[0] for row in self.browser.rows()],
                         ["f/e-blank.bin", "f/B-blank.bin"])
        # Saving gives every image's line, whatever the filter shows, and says so.
        saved = self.browser.save_log().decode("utf-8")
        self.assertEqual(saved.count("\r\n"), 4)
        self.assertTrue(self.browser.notice().endswith(
            "Every image is in it, not only those the filter shows."), self.browser.notice())
        self.browser.press("clear")
        self.browser.wait_for(lambda: self.browser.summary() == "No images yet.", "not cleared")
        self.assertEqual(self.browser.row_count(), 0)

    def test_printing_gives_the_summary_and_every_row(self):
        self.browser.needs("print")
        specs = [{"path": "print/image-%04d.bin" % i,
                  "data": b64(sample_image() if i % 7 else bytes(10))} for i in range(3000)]
        self.browser.drop_made_up(specs)
        self.browser.wait_until_done(3000, timeout=120)
        self.browser.sort_by("version")
        order = [row[0] for row in self.browser.rows()]
        pdf = os.path.join(self.work, "printed.pdf")
        with open(pdf, "wb") as f:
            f.write(self.browser.print_pdf())
        text = subprocess.run(["pdftotext", "-layout", pdf, "-"], check=True,
                              capture_output=True, text=True).stdout
        pages = text.split("\f")
        if pages and not pages[-1].strip():
            pages.pop()
        self.assertEqual([i for i, page in enumerate(pages) if not page.strip()], [],
                         "blank pages")
        self.assertIn("3000 images: 2571 found, 429 not found, 0 read errors.",
                      " ".join(pages[0].split()))
        self.assertEqual(re.findall(r"print/image-\d{4}\.bin", text), order)
        for control in ("Choose image files", "Save results log", "Show only images"):
            self.assertNotIn(control, text)

    # Selects the path in the row that stands at aria-rowindex arguments[0] and returns what a
    # copy takes: the selection's text.
    SELECT_PATH = """
        const row = document.querySelector('#results tbody tr[aria-rowindex="' + arguments[0]
                                           + '"]');
        const range = document.createRange();
        range.selectNodeContents(row.cells[0]);
        const selection = window.getSelection();
        selection.removeAllRanges();
        selection.addRange(range);
        window.selectedCell = row.cells[0];
        return selection.toString();
    """
    SCROLL_BY = """
        const done = arguments[arguments.length - 1];
        window.scrollBy(0, arguments[0]);
        requestAnimationFrame(() => requestAnimationFrame(() => done(null)));
    """

    def test_a_selected_path_copies_whole_and_survives_scrolling(self):
        specs = [{"path": "sel/folder-%03d/image.bin" % i, "zeros": 10} for i in range(500)]
        self.browser.drop_made_up(specs)
        self.browser.wait_until_done(500)
        driver = self.browser.driver
        driver.execute_script("document.querySelector('#results tbody')"
                              ".scrollIntoView({block: 'start'})")
        self.assertEqual(driver.execute_script(self.SELECT_PATH, 6), "sel/folder-004/image.bin")
        # Down far enough that rows are drawn and let go below and above, and back.
        height = driver.execute_script(
            "return document.querySelector('#results tbody tr[aria-rowindex]')"
            ".getBoundingClientRect().height")
        for step in (15 * height, -15 * height):
            driver.execute_async_script(self.SCROLL_BY, step)
        self.assertEqual(driver.execute_script(
            "return [window.getSelection().toString(), window.selectedCell.isConnected]"),
            ["sel/folder-004/image.bin", True])

    # Every outcome cell's text fits it; every path cell that does not fit shows an ellipsis
    # and has its whole path in its title, its name in view before any of its folder.
    FITS = """
        return Array.from(document.querySelectorAll('#results tbody tr[aria-rowindex]'),
                          (row) => {
            const [path, outcome] = row.cells;
            const name = path.querySelector('.name').getBoundingClientRect();
            const box = path.getBoundingClientRect();
            const cut = path.scrollWidth > path.clientWidth;
            return [path.title, outcome.scrollWidth <= outcome.clientWidth,
                    !cut || getComputedStyle(path).textOverflow === 'ellipsis',
                    name.right <= box.right + 1 &&
                        (name.width >= box.width - 30 || name.left >= box.left)];
        });
    """

    def test_nothing_is_cut_without_a_sign(self):
        long_name = "n" * 196 + ".bin"
        deep = "/".join(["folder-%02d" % i for i in range(12)])
        specs = [{"path": "fit/found.bin", "data": b64(with_code(512, 0x40, version_code(
                     [0x26, 0x12, 0x11, 0x01, 0x02, 0x10] + [0] * 29)))},
                 {"path": "fit/empty.bin", "zeros": 0},
                 {"path": "fit/" + deep + "/bridge-fw-141126.bin", "zeros": 10},
                 {"path": "fit/x.bin", "fails": "NotFoundError"},
                 {"path": "fit/" + long_name, "data": b64(sample_image())}]
        self.browser.drop_made_up(specs)
        self.browser.wait_until_done(len(specs))
        sizes = [(320, 1), (390, 1), (768, 1), (1200, 1)]
        if "zoom" in self.browser.can:
            sizes.append((640, 2))  # 1280 px at 200 %
        for width, zoom in sizes:
            with self.subTest(width=width, zoom=zoom):
                self.browser.set_viewport(width, 900, zoom)
                self.browser.driver.execute_async_script(self.SCROLL_BY, 0)
                cells = self.browser.driver.execute_script(self.FITS)
                self.assertEqual(len(cells), len(specs))
                for title, outcome_fits, cut_shows, name_first in cells:
                    self.assertTrue(outcome_fits, "%s: the outcome is cut" % title)
                    self.assertTrue(cut_shows, "%s: cut without an ellipsis" % title)
                    self.assertTrue(name_first, "%s: the name gives way first" % title)
                self.assertEqual(sorted(cell[0] for cell in cells),
                                 sorted(made["path"] for made in specs))

    def test_the_live_region_speaks_seldom(self):
        driver = self.browser.driver
        driver.execute_script(
            "window.announced = [];"
            "const region = document.getElementById('announcer');"
            "new MutationObserver(() => window.announced.push(region.textContent))"
            "    .observe(region, {childList: true, characterData: true, subtree: true});")
        started = time.monotonic()
        driver.execute_script(MANY_NAMES_DROP, 20000, b64(with_code(64, 0, version_code([1]))))
        self.browser.wait_until_done(20000, timeout=120)
        took = time.monotonic() - started
        announced = driver.execute_script("return window.announced")
        # Once as reading starts, at most once every 5 s meanwhile, and once at the end.
        self.assertLessEqual(len(announced), 2 + int(took / 5), announced)
        self.assertEqual(announced[-1], self.browser.summary())

    def test_headers_and_focus(self):
        self.assertEqual(self.browser.header_names(), ["Image", "Version"])
        self.browser.sort_by("version")
        self.assertEqual(self.browser.header_names(), ["Image", "Version"])
        paths = write_images(self.work, {"a.bin": sample_image()})
        self.browser.choose_files(paths)
        self.browser.wait_until_done(1)
        self.browser.press("clear")
        self.browser.wait_for(lambda: self.browser.summary() == "No images yet.", "not cleared")
        self.assertEqual(self.browser.driver.execute_script("return document.activeElement.id"),
                         "choose-files")

    # The contrast of a colour pair, by WCAG's formula, from CSS's "rgb(r, g, b)".
    CONTRAST_SCRIPT = """
        const channels = (text) => text.match(/[\\d.]+/g).slice(0, 3).map(Number);
        const luminance = (rgb) => {
            const [r, g, b] = rgb.map((v) => {
                const c = v / 255;
                return c <= 0.03928 ? c / 12.92 : Math.pow((c + 0.055) / 1.055, 2.4);
            });
            return 0.2126 * r + 0.7152 * g + 0.0722 * b;
        };
        // A faded button shows the page through it.
        const page = channels(getComputedStyle(document.body).backgroundColor);
        const seen = (rgb, opacity) => rgb.map((v, i) => v * opacity + page[i] * (1 - opacity));
        return Array.from(document.querySelectorAll('button:disabled'), (button) => {
            const style = getComputedStyle(button);
            const opacity = Number(style.opacity);
            const a = luminance(seen(channels(style.color), opacity));
            const b = luminance(seen(channels(style.backgroundColor), opacity));
            return [button.id, (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05)];
        });
    """

    def test_accessible_in_light_and_dark(self):
        with open(axe_path(), encoding="utf-8") as f:
            axe = f.read()
        paths = write_images(self.work, {"found.bin": sample_image(), "empty.bin": b"",
                                         "blank.bin": bytes(9)})
        dark = "show dark mode" in self.browser.can
        for scheme in ("light", "dark") if dark else ("light",):
            with self.subTest(scheme):
                if dark:
                    self.browser.set_dark(scheme == "dark")
                self.browser.open()
                # Disabled buttons are exempt from axe's contrast rule; not from ours.
                for button, ratio in self.browser.driver.execute_script(self.CONTRAST_SCRIPT):
                    self.assertGreaterEqual(ratio, 4.5, "disabled " + button)
                self.browser.choose_files(paths)
                self.browser.wait_until_done(len(paths))
                self.browser.driver.execute_script(axe)
                violations = self.browser.driver.execute_async_script(
                    "const done = arguments[arguments.length - 1];"
                    "axe.run(document).then((results) => done(results.violations.map("
                    "    (v) => v.id + ': ' + v.nodes.map((n) => n.target.join(' ')).join(', '))),"
                    "  (error) => done(['axe failed: ' + error]));")
                self.assertEqual(violations, [])
        if dark:
            self.browser.set_dark(False)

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
        if "list requests" in self.browser.can:
            network = [url for url in self.browser.requests()
                       if not url.startswith(("file:", "blob:", "data:"))]
            self.assertEqual(network, [])
        self.assertEqual(self.browser.driver.execute_script(
            "return performance.getEntriesByType('resource').length"), 0)


def screenshot(path, width, height, zoom, dark, printed=False):
    """The page with results, as a picture: the real images when they are here, and the
    console suite's cases; or, printed, its printout's first page."""
    browser = Chromium(width=width, height=height, dark=dark)
    work = tempfile.mkdtemp(prefix="tolmarik-screenshot-")
    try:
        browser.open()
        # A window is never narrower than 500 px: a phone's width is emulated.
        browser.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": int(width / zoom), "height": int(height / zoom),
            "deviceScaleFactor": zoom, "mobile": width < 500})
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
        if printed:
            # The printout's first page, as a picture.
            pdf = os.path.join(work, "printed.pdf")
            with open(pdf, "wb") as f:
                f.write(browser.print_pdf())
            subprocess.run(["pdftoppm", "-png", "-r", "72", "-f", "1", "-l", "1", "-singlefile",
                            pdf, os.path.splitext(path)[0]], check=True)
            return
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
    browser = Chromium()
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
            browser.wait_until_done(count, timeout=max(60, count // 100))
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


def bench_many(count):
    """COUNT images made up in the page (MANY_NAMES_DROP), in the engine TOLMARIK_ENGINE names:
    the time until every row is shown, the time to scroll to the last row (which must be in
    view), and in Chromium the JS heap's peak meanwhile (sampled) and the time to sort them
    and to save the log."""
    browser = ENGINES[engine()]()
    try:
        browser.open()
        driver = browser.driver
        heap = "measure the heap" in browser.can
        started = time.monotonic()
        driver.execute_script(MANY_NAMES_DROP, count,
                              b64(with_code(64, 0, version_code([1, 2, 3, 4, 5, 6]))))
        peak = 0
        while browser.state() != "done" or browser.row_count() != count:
            if heap:
                peak = max(peak, driver.execute_script(
                    "return performance.memory.usedJSHeapSize"))
            time.sleep(0.2)
        done = time.monotonic() - started
        started = time.monotonic()
        last = browser.last_row()
        scrolled = time.monotonic() - started
        if last != [count + 1, "big/image-%07d.bin" % (count - 1), True]:
            raise AssertionError("the last row is not in view: %r" % last)
        print("page (%s): %d images made up in the page, every row shown in %.1f s, the last "
              "scrolled to in %.1f s" % (engine(), count, done, scrolled))
        if heap:
            started = time.monotonic()
            browser.sort_by("version")
            driver.execute_script("return 0")
            sorted_s = time.monotonic() - started
            started = time.monotonic()
            saved = browser.save_log()
            saved_s = time.monotonic() - started
            peak = max(peak, driver.execute_script("return performance.memory.usedJSHeapSize"))
            print("page: peak JS heap %.0f MiB (sampled every 0.2 s)" % (peak / (1 << 20)))
            print("page: sorted by version in %.1f s, log of %d lines saved in %.1f s"
                  % (sorted_s, saved.count(b"\r\n"), saved_s))
    finally:
        browser.close()


def main():
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--bench", type=int)
    parser.add_argument("--many", type=int)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--screenshot")
    parser.add_argument("--width", type=int, default=1200)
    parser.add_argument("--height", type=int, default=900)
    parser.add_argument("--zoom", type=float, default=1)
    parser.add_argument("--dark", action="store_true")
    parser.add_argument("--printed", action="store_true")
    args, rest = parser.parse_known_args()
    if args.bench:
        bench(args.bench, args.rounds)
        return
    if args.many:
        bench_many(args.many)
        return
    if args.screenshot:
        screenshot(args.screenshot, args.width, args.height, args.zoom, args.dark, args.printed)
        return
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
