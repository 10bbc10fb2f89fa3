#!/usr/bin/python3
"""The page as users meet it: opened from disk in a browser of each engine (Chromium, Firefox,
WebKit), fed files through its pickers and by drops, and checked against the console tool
itself, run on the same files: each row must be the line the tool prints, and the saved log
the log the tool writes.

  page_test.py [unittest options]   run the tests
  page_test.py --screenshot FILE [--width PX] [--height PX] [--zoom FACTOR] [--dark]
                                    save a picture of the page with results, and nothing else
  page_test.py --bench COUNT [--rounds N]
                                    time COUNT images of 64 KiB in the page and in the console
                                    tool's batch (xargs -P 2), N rounds each, and print medians
  page_test.py --many COUNT         COUNT images made up in the page: time, peak JS heap, sort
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
    if (made.unreadable) {
        return { name: name(made.path), size: 100, lastModified: 1, slice() {
            throw new DOMException('gone', 'NotReadableError'); } };
    }
    const bytes = made.data !== undefined ? decode(made.data) : new Uint8Array(made.zeros || 0);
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

    def drop_made_up(self, specs, folders=True):
        """Drops files made up in the page, each {"path", and "data" (base64) or "zeros"
        (a size), or "unreadable" (listed but failing to read) or "withheld" (listed but
        never handed over)}. With folders, as entries of the folders in their paths, read in
        batches of 100 as browsers hand them out; without, as loose files."""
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
                     "list requests", "show dark mode", "save downloads"})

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
        self.driver = webdriver.WebKitGTK(executable_path=WEBKITDRIVER, options=options)
        self.driver.set_script_timeout(240)

    def close(self):
        self.driver.quit()
        self.xvfb.kill()
        self.xvfb.wait()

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
    can = frozenset()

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

    def test_names_are_shown_as_text_and_saved_with_crlf(self):
        images = {
            "names/a<b>c.bin": sample_image(),
            "names/<img src=x onerror=window.injected=1>.bin": sample_image(),
            "names/line\nbreak.bin": sample_image(),
            "names/&amp;.bin": bytes(10),
        }
        write_images(self.work, images)
        self.browser.drop_made_up([{"path": path, "data": b64(content)}
                                   for path, content in images.items()])
        self.browser.wait_until_done(len(images))
        paths = sorted(images)
        self.assert_rows_match_console(self.work, paths)
        self.assertEqual(self.browser.driver.execute_script(
            "return [document.querySelectorAll('#results img, #results b').length,"
            "        window.injected === undefined]"), [0, True])
        saved = self.browser.save_log()
        self.assertEqual(saved, console_log(self.work, paths))
        self.assertIn(b"names/line\r\nbreak.bin - 261211_01_02_10 [6]\r\n", saved)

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
                         ["Read File Error", " (the browser could not read it)"])
        self.assertEqual(by_path["drop/a/empty.bin"], ["Read File Error", " (empty file)"])
        self.assertEqual(by_path["drop/many/image-249.bin"],
                         ["Img version: 261211_01_02_10 [6]", ""])

    def test_a_file_that_fails_to_read_costs_no_other_its_result(self):
        # One group of files read together, one of which fails: each is then read on its own.
        specs = [{"path": "a-found.bin", "data": b64(sample_image())},
                 {"path": "b-empty.bin", "zeros": 0},
                 {"path": "c-unreadable.bin", "unreadable": True},
                 {"path": "d-blank.bin", "zeros": 5000},
                 {"path": "e-found.bin", "data": b64(sample_image())}]
        self.browser.drop_made_up(specs, folders=False)
        self.browser.wait_until_done(len(specs))
        self.assertEqual(self.browser.rows(reasons=True), [
            ["a-found.bin", "Img version: 261211_01_02_10 [6]", ""],
            ["b-empty.bin", "Read File Error", " (empty file)"],
            ["c-unreadable.bin", "Read File Error", " (the browser could not read it)"],
            ["d-blank.bin", "Image version not found", ""],
            ["e-found.bin", "Img version: 261211_01_02_10 [6]", ""]])
        self.assertEqual(self.browser.summary(),
                         "5 images: 2 found, 1 not found, 2 read errors (1 empty file).")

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
        # Only the rows in view are drawn; a reader scrolling down meets every one.
        self.assertLess(self.browser.drawn_rows(), 200)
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
        first = self.browser.driver.execute_script(
            "return Array.from(document.querySelectorAll('#results tbody tr[aria-rowindex]'),"
            "                  (row) => row.cells[0].textContent).slice(0, 2)")
        self.assertEqual(first, ["big/image-0000001.bin", "big/image-0000002.bin"])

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


def screenshot(path, width, height, zoom, dark):
    """The page with results, as a picture: the real images when they are here, and the
    console suite's cases."""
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
    """COUNT images made up in the page (MANY_NAMES_DROP): the time until every row is shown,
    the JS heap's peak meanwhile (sampled), and the time to sort them and to save the log."""
    browser = Chromium()
    try:
        browser.open()
        driver = browser.driver
        started = time.monotonic()
        driver.execute_script(MANY_NAMES_DROP, count,
                              b64(with_code(64, 0, version_code([1, 2, 3, 4, 5, 6]))))
        peak = 0
        while browser.state() != "done" or browser.row_count() != count:
            peak = max(peak, driver.execute_script("return performance.memory.usedJSHeapSize"))
            time.sleep(0.2)
        done = time.monotonic() - started
        started = time.monotonic()
        browser.sort_by("version")
        driver.execute_script("return 0")
        sorted_s = time.monotonic() - started
        started = time.monotonic()
        saved = browser.save_log()
        saved_s = time.monotonic() - started
        peak = max(peak, driver.execute_script("return performance.memory.usedJSHeapSize"))
        print("page: %d images made up in the page, every row shown in %.1f s" % (count, done))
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
    args, rest = parser.parse_known_args()
    if args.bench:
        bench(args.bench, args.rounds)
        return
    if args.many:
        bench_many(args.many)
        return
    if args.screenshot:
        screenshot(args.screenshot, args.width, args.height, args.zoom, args.dark)
        return
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
