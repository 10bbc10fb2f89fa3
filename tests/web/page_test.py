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
  page_test.py --bench COUNT --against PAGE [--rounds N]
                                    time COUNT real images (the fixtures, in turn) in another
                                    build of the page and in this one, N rounds each, in turn
  page_test.py --many COUNT         COUNT images made up in the page, loaded, cleared and
                                    loaded again: time, what the browser takes, and in
                                    Chromium the time to sort and to save
  page_test.py --folder COUNT       a real folder of COUNT files chosen in Chromium and, with
                                    its own picker, in Firefox (or in TOLMARIK_ENGINE's alone),
                                    in a page that does nothing with them and in the page:
                                    time, pauses, memory

Environment: TOLMARIK_PAGE (the built page), TOLMARIK_BIN (the console tool), TOLMARIK_FIXTURES
(the shared fixtures folder; its cases are skipped when it is absent), TOLMARIK_ENGINE
(chromium, the default; firefox; webkit). Needs Debian's python3-selenium and python3-pil and,
for each engine: chromium and chromium-driver; firefox-esr, node and `npm ci` (puppeteer-core,
which speaks WebDriver BiDi, since Debian has no geckodriver); webkit2gtk-driver, xvfb and
xdotool. Cases that an engine's driver cannot make (choosing a folder, a drop through the
browser) are Chromium's alone. Screenshots and timings are Chromium's.
"""
import argparse
import base64
import concurrent.futures
import io
import json
import os
import re
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

from PIL import Image, ImageChops
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.common.exceptions import TimeoutException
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


def real_images():
    """The real images MANIFEST.tsv lists, by name; None, saying so, where they are absent."""
    fixtures = fixtures_dir()
    if fixtures is None:
        print("page_test: no real images: they are not part of the repository; put them in "
              "../shared/fixtures beside the checkout to check them too", file=sys.stderr)
        return None
    images = {}
    with open(os.path.join(fixtures, "MANIFEST.tsv"), encoding="utf-8") as manifest:
        for line in manifest.read().splitlines()[1:]:
            name = line.split("\t")[0]
            with open(os.path.join(fixtures, name), "rb") as f:
                images[name] = f.read()
    return images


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


# Images that carry checksums of their code, in each layout the page checks.
def image_code(length):
    """8051 code as an image's starts (a long jump at its reset vector and another at the next),
    with the sample's version code in it, and something of every byte value after."""
    code = bytearray((i * 7 + 3) & 0xFF for i in range(length))
    code[0:6] = bytes([0x02, 0x43, 0x1A, 0x02, 0x0E, 0x5B])
    version = version_code([0x26, 0x12, 0x11, 0x01, 0x02, 0x10])
    code[0x100:0x100 + len(version)] = version
    return bytes(code)


def wrapped_image(code):
    """u32 length, code, A5, the code's sum, its CRC-32: as USB4 bridge releases are."""
    return (struct.pack("<I", len(code)) + code + bytes([0xA5, sum(code) & 0xFF]) +
            struct.pack("<I", zlib.crc32(code)))


def header_image(code):
    """A 128-byte header that sums to itself, u16 length, code, 3C and the code's sum."""
    header = bytearray((i * 13) & 0xFF for i in range(0x80))
    header[0x7E] = 0x5A
    header[0x7F] = sum(header[4:0x7F]) & 0xFF
    return bytes(header) + struct.pack("<H", len(code)) + code + bytes([0x3C, sum(code) & 0xFF])


def length_image(code):
    """u16 length, code, 3C and the code's sum."""
    return struct.pack("<H", len(code)) + code + bytes([0x3C, sum(code) & 0xFF])


def changed_at(image, at):
    return image[:at] + bytes([image[at] ^ 0x10]) + image[at + 1:]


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
// Gated reads wait until the test lets that many through (window.openGates(n); Infinity for
// all), in the order they were asked for.
if (!window.openGates) {
    window.gateBudget = 0;
    window.gateWaiting = [];
    window.openGates = (count) => {
        window.gateBudget += count;
        while (window.gateBudget > 0 && window.gateWaiting.length > 0) {
            window.gateBudget -= 1;
            window.gateWaiting.shift()();
        }
    };
}
const gated = (made, bytes) => () => new Promise((resolve, reject) => {
    window.gateWaiting.push(() => made.fails ? reject(new DOMException('no', made.fails))
                                             : resolve(bytes.buffer));
    window.openGates(0);
});
function fileOf(made) {
    if (made.gate) {
        const bytes = made.data !== undefined ? decode(made.data) : new Uint8Array(made.zeros || 0);
        return { name: name(made.path), size: made.claims || bytes.length || 100, lastModified: 1,
                 slice: () => ({ arrayBuffer: gated(made, bytes) }) };
    }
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

def process_tree(root):
    """Every process below root: its children, theirs, and so on."""
    children = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open("/proc/%s/stat" % name, encoding="utf-8", errors="replace") as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            children.setdefault(parent, []).append(int(name))
    below = []
    todo = [root]
    while todo:
        for child in children.get(todo.pop(), []):
            below.append(child)
            todo.append(child)
    return below


def memory_below(root):
    """The memory of every process below root, each counted by its share of what it shares
    with others (the proportional set size), in bytes."""
    total = 0
    for pid in process_tree(root):
        try:
            with open("/proc/%d/smaps_rollup" % pid, encoding="ascii") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1]) * 1024
        except OSError:
            continue
    return total


class Browser:
    """The page in one engine, as the tests use it. Each engine's driver runs scripts with
    selenium's conventions (execute_script, execute_async_script); what only some engines'
    drivers can do is named in `can`, and a test that needs it is skipped elsewhere."""
    name = ""
    can = frozenset()

    def memory(self):
        """What the browser's processes take, in bytes, once the page's garbage is gone: where
        the driver can ask for a collection it is asked for, and then the least it takes over a
        quiet minute (Firefox and WebKit collect by themselves, 10 to 30 s after the page
        stops)."""
        if "measure the heap" in self.can:
            self.driver.execute_cdp_cmd("HeapProfiler.collectGarbage", {})
        least = memory_below(self.driver_pid())
        for _ in range(12):
            time.sleep(5)
            least = min(least, memory_below(self.driver_pid()))
        return least

    def driver_pid(self):
        return self.driver.service.process.pid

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
        """Until the page shows count rows, every one read. A page that is slow, on a busy
        machine, is waited for as long as it moves (rows, or the summary's counts); one that
        has not moved for timeout seconds fails."""
        last = None
        moved = time.monotonic()
        while not (self.state() == "done" and self.row_count() == count):
            seen = (self.state(), self.row_count(), self.summary())
            if seen != last:
                last, moved = seen, time.monotonic()
            elif time.monotonic() - moved > timeout:
                raise AssertionError("the page did not show %d results (still for %d s at %r)"
                                     % (count, timeout, seen))
            time.sleep(0.05)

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
        "slow" (read that many ms late), "gate" (read only once open_gates lets it, and then
        failing if it "fails") or "claims" (a size larger than what is read, as a file that
        shrank after it was chosen)}. With folders, as entries of the folders in their paths,
        read in batches of 100 as browsers hand them out; without, as loose files."""
        self.driver.execute_script(MADE_UP_DROP, specs, folders)

    def open_gates(self, count=None):
        """Lets count more gated reads through (every one, now and later, without count)."""
        self.driver.execute_script("window.openGates(arguments[0] === null ? Infinity"
                                   "                                         : arguments[0])", count)

    def drop_many(self, count, kinds="BFF"):
        """Drops a folder "big" of count files made up in the page, the i-th of the kind
        kinds[i % len(kinds)]: F a found version, B a blank file, E an empty one, W one the
        browser lists but does not hand over (no read needed: a million come fast)."""
        self.driver.execute_script(MANY_DROP, count, b64(with_code(
            64, 0, version_code([1, 2, 3, 4, 5, 6]))), kinds)

    def choose_files(self, paths):
        self.set_files("file-picker", paths)

    def drop_files(self, paths, meanwhile=None):
        """Drops files on the page, as a file manager does (without folders: a drop made by a
        script carries files only); meanwhile() runs once the browser has the files and
        before the page has them."""
        self.driver.execute_script(
            "const input = document.createElement('input');"
            "input.type = 'file'; input.multiple = true; input.id = 'drop-source';"
            "input.hidden = true; document.body.append(input);")
        self.set_files("drop-source", paths)
        if meanwhile is not None:
            meanwhile()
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
        const what = arguments[0];
        const table = document.getElementById('results');
        const total = Number(table.getAttribute('aria-rowcount')) - 1;
        const seen = new Map();
        // Frames that stop coming are a stalled browser, not a slow page (a busy machine's
        // frames come within seconds): the script then ends saying where it stood, rather
        // than leaving the driver to wait out its own bound with no word of why.
        let y = 0;
        const frame = () => new Promise((resolve, reject) => {
            const stalled = setTimeout(() => reject(new Error(
                'no frame for 120 s at y ' + y + ', ' + seen.size + ' of ' + total + ' rows seen,'
                + ' page ' + document.visibilityState
                + (document.hasFocus() ? ', focused' : ', not focused'))), 120000);
            requestAnimationFrame(() => requestAnimationFrame(() => {
                clearTimeout(stalled);
                resolve();
            }));
        });
        (async () => {
            for (; ; y += Math.max(window.innerHeight / 2, 100)) {
                window.scrollTo(0, y);
                await frame();
                for (const row of table.querySelectorAll('tbody tr[aria-rowindex]')) {
                    const cells = row.cells;
                    const words = cells[1].querySelector('.words').textContent;
                    const reason = cells[1].querySelector('.reason').textContent;
                    const name = cells[0].querySelector('.name');
                    const check = cells[1].querySelector('.check').textContent;
                    seen.set(Number(row.getAttribute('aria-rowindex')),
                             what === 'reasons' ? [cells[0].textContent, words, reason]
                             : what === 'checks' ? [cells[0].textContent, words, check]
                             : what === 'names' ? [cells[0].title, name.textContent,
                                                   name.querySelectorAll('.mark').length]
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
        })().catch((error) => done({error: String(error)}));
    """

    def rows(self, reasons=False, names=False, checks=False):
        """Every row, as [path, words] (with reasons, [path, words, reason]; with checks,
        [path, words, what its checksums say]; with names, [tooltip, the name as shown, how
        many marks it has])."""
        what = ("names" if names else "reasons" if reasons else "checks" if checks
                else "cells")
        rows = self.driver.execute_async_script(self.ROWS_SCRIPT, what)
        if isinstance(rows, dict):
            raise AssertionError("the rows could not be read: " + rows["error"])
        return rows

    # Scrolls the row at aria-rowindex arguments[0] into the window, in a list of rows of one
    # height.
    SHOW_ROW = """
        const done = arguments[arguments.length - 1];
        const body = document.querySelector('#results tbody');
        const height = body.querySelector('tr[aria-rowindex]').getBoundingClientRect().height;
        window.scrollTo(0, body.getBoundingClientRect().top + window.scrollY
                           + (arguments[0] - 2) * height - 100);
        requestAnimationFrame(() => requestAnimationFrame(() => done(null)));
    """

    def show_row(self, index):
        self.driver.execute_async_script(self.SHOW_ROW, index)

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
        # A page the browser takes for one in the background gets few frames and slow timers,
        # and the tests wait on both: no page is ever put in the background.
        for argument in ("--disable-background-timer-throttling",
                         "--disable-backgrounding-occluded-windows",
                         "--disable-renderer-backgrounding"):
            options.add_argument(argument)
        options.set_capability("goog:loggingPrefs", {"performance": "ALL"})
        self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        # A script that gathers a million rows on a busy machine takes more than selenium's
        # 30 s; the suite's own bounds catch a stuck browser.
        self.driver.set_script_timeout(600)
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

    def picture(self, selector):
        return self.driver.find_element(By.CSS_SELECTOR, selector).screenshot_as_png

    # The keys the list's tests press, as Chromium's input takes them.
    KEY_CODES = {"PageDown": 34, "PageUp": 33, "End": 35, "Home": 36, "ArrowUp": 38,
                 "ArrowDown": 40, " ": 32}

    def wheel(self, delta, x=100, y=300):
        self.driver.execute_cdp_cmd("Input.dispatchMouseEvent", {
            "type": "mouseWheel", "x": x, "y": y, "deltaX": 0, "deltaY": delta})

    def key(self, name):
        code = self.KEY_CODES[name]
        for kind in ("rawKeyDown", "keyUp"):
            self.driver.execute_cdp_cmd("Input.dispatchKeyEvent", {
                "type": kind, "key": name, "code": "Space" if name == " " else name,
                "windowsVirtualKeyCode": code, "nativeVirtualKeyCode": code})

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
        # The browser's own bar of controls, in a style that lets its window be as narrow as a
        # phone's screen; the page's style is the page's.
        self.home = tempfile.mkdtemp(prefix="tolmarik-webkit-")
        os.makedirs(os.path.join(self.home, "gtk-3.0"))
        with open(os.path.join(self.home, "gtk-3.0", "gtk.css"), "w", encoding="utf-8") as f:
            f.write("* { min-width: 0; min-height: 0; padding: 0; margin: 0; font-size: 1px; }\n")
        os.environ["XDG_CONFIG_HOME"] = self.home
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
        # As in Chromium: a busy machine's scripts are slow, not stuck.
        self.driver.set_script_timeout(600)
        # A window cannot be narrower than its own bar of controls, and asked to be, the driver
        # has been seen to wait for ever: the narrowest it takes is learnt once, on a blank
        # page, and no test asks for less.
        self.driver.get("about:blank")
        first = self.driver.get_window_rect()
        self.driver.set_window_size(320, 800)
        self.narrowest = self.driver.execute_script("return window.innerWidth")
        self.driver.set_window_size(first["width"], first["height"])
        # The window the wheel turns in, learnt before any tooltip: a tooltip is a window of
        # the browser's too, and the one the pointer raises is gone by the time it is used.
        self.window = self.largest_window()

    @staticmethod
    def largest_window():
        windows = subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "MiniBrowser"],
                                 capture_output=True, text=True, check=True).stdout.split()

        def area(window):
            shape = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window],
                                   capture_output=True, text=True).stdout
            sizes = dict(line.split("=", 1) for line in shape.splitlines() if "=" in line)
            return int(sizes.get("WIDTH", 0)) * int(sizes.get("HEIGHT", 0))

        return max(windows, key=area)

    def close(self):
        self.driver.quit()
        self.xvfb.kill()
        self.xvfb.wait()
        self.xvfb.stdout.close()
        shutil.rmtree(self.home, ignore_errors=True)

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

    # WebKit's driver draws an element's picture black; the window's picture is right, and
    # the element is cut from it.
    def picture(self, selector):
        box = self.driver.execute_script(
            "const box = document.querySelector(arguments[0]).getBoundingClientRect();"
            "return [box.left, box.top, box.right, box.bottom, window.devicePixelRatio]",
            selector)
        window = Image.open(io.BytesIO(self.driver.get_screenshot_as_png()))
        element = window.crop(tuple(round(edge * box[4]) for edge in box[:4]))
        picture = io.BytesIO()
        element.save(picture, "PNG")
        return picture.getvalue()

    # WebKit's driver scrolls the page itself for a wheel action, with no wheel event; a notch
    # of the X server's wheel is what a person's mouse gives (its size is WebKit's own).
    def wheel(self, delta, x=100, y=300):
        subprocess.run(["xdotool", "mousemove", "--window", self.window, str(x), str(y), "click",
                        "5" if delta > 0 else "4"], check=True)

    def key(self, name):
        key = {"PageDown": Keys.PAGE_DOWN, "PageUp": Keys.PAGE_UP, "End": Keys.END,
               "Home": Keys.HOME, "ArrowUp": Keys.ARROW_UP, "ArrowDown": Keys.ARROW_DOWN,
               " ": Keys.SPACE}[name]
        ActionChains(self.driver).send_keys(key).perform()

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

    def __init__(self, window=False):
        self.home = tempfile.mkdtemp(prefix="tolmarik-firefox-")
        self.process = subprocess.Popen(
            ["node", os.path.join(HERE, "firefox_bridge.mjs")], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, text=True,
            env=dict(os.environ, HOME=self.home, TOLMARIK_FIREFOX_WINDOW="1" if window else ""))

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

    def __init__(self, window=False):
        """window: in a window on an X display of its own (Xvfb), not headless, so that its own
        folder picker opens and can be worked as a person works it."""
        self.xvfb = None
        if window:
            self.xvfb = subprocess.Popen(
                ["Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                text=True)
            os.environ["DISPLAY"] = ":" + self.xvfb.stdout.readline().strip()
        self.driver = BridgeDriver(window)

    def driver_pid(self):
        return self.driver.process.pid

    def choose_folder_by_hand(self, button, folder):
        """Clicks button with the X server's pointer, picks the folder in the picker that opens
        (in Firefox's home, where the folder is linked as "images": typed paths race GTK's
        completion) and says Upload to Firefox's question whether to hand over every file."""
        link = os.path.join(self.driver.home, "images")
        if not os.path.lexists(link):
            os.symlink(folder, link)
        where = self.driver.execute_script(
            "const box = document.querySelector(arguments[0]).getBoundingClientRect();"
            "return [box.left + box.width / 2 + window.mozInnerScreenX,"
            "        box.top + box.height / 2 + window.mozInnerScreenY];", button)
        subprocess.run(["xdotool", "mousemove", str(round(where[0])), str(round(where[1])),
                        "click", "1"], check=True)
        picker = lambda: subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--name", "^Select Folder to Upload"],
            stdout=subprocess.DEVNULL).returncode == 0
        self.wait_for(picker, "no folder picker", 60)
        time.sleep(1)
        subprocess.run(["xdotool", "type", "--delay", "200", "images"], check=True)
        # Into the folder, then Upload for the folder the picker is in.
        for _ in range(3):
            time.sleep(1)
            if not picker():
                break
            subprocess.run(["xdotool", "key", "Return"], check=True)
        # The question is the page's window's, its Cancel first: Tab, then Upload.
        time.sleep(2)
        subprocess.run(["xdotool", "key", "Tab", "Return"], check=True)

    def close(self):
        self.driver.quit()
        if self.xvfb is not None:
            self.xvfb.kill()
            self.xvfb.wait()
            self.xvfb.stdout.close()

    # Keys sent over BiDi reach a focused button in headless Firefox without pressing it; a
    # click does.
    def press_selector(self, selector):
        self.driver.ask(do="click", selector=selector)

    def set_files(self, element_id, paths):
        self.driver.ask(do="files", id=element_id, paths=paths)

    def set_viewport(self, width, height, zoom=1):
        self.driver.ask(do="viewport", width=width, height=height)

    def wheel(self, delta, x=100, y=300):
        self.driver.ask(do="wheel", x=x, y=y, deltaY=delta)

    def picture(self, selector):
        return base64.b64decode(self.driver.ask(do="screenshot", selector=selector))

    def key(self, name):
        self.driver.ask(do="key", key=name)

    def print_pdf(self):
        return base64.b64decode(self.driver.ask(do="pdf"))


ENGINES = {"chromium": Chromium, "webkit": WebKit, "firefox": Firefox}


def engine():
    return os.environ.get("TOLMARIK_ENGINE", "chromium")


# A dropped folder of many files, made up in the page: a few files, each listed under many
# names ("big/image-NNNNNNN.bin"), the i-th of the kind kinds[i % kinds.length] (F found, B
# blank, E empty, W withheld: listed, never handed over).
MANY_DROP = """
const count = arguments[0];
const kinds = arguments[2];
const files = {
    F: new File([Uint8Array.from(atob(arguments[1]), (c) => c.charCodeAt(0))], 'found'),
    B: new File([new Uint8Array(8)], 'blank'),
    E: new File([], 'empty'),
};
const soon = (f) => Promise.resolve().then(f);
const children = [];
for (let i = 0; i < count; i += 1) {
    const kind = kinds[i % kinds.length];
    const file = files[kind];
    children.push({ isFile: true, isDirectory: false,
                    fullPath: '/big/image-' + String(i).padStart(7, '0') + '.bin',
                    file: (resolve, reject) => soon(() => kind === 'W'
                        ? reject(new DOMException('no', 'NotFoundError')) : resolve(file)) });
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


def drawn(png):
    """What a picture shows: the pixels within the smallest box that holds all that differs
    from its background (a blank at either end of a name shows nothing)."""
    picture = Image.open(io.BytesIO(png)).convert("RGB")
    background = Image.new("RGB", picture.size, picture.getpixel((0, 0)))
    box = ImageChops.difference(picture, background).getbbox()
    return b"" if box is None else picture.crop(box).tobytes() + repr(box[2] - box[0]).encode()


def assert_same_lines(test, actual, expected):
    """Lines compared as they are, and where they differ said at once: a diff of a hundred
    thousand lines takes minutes."""
    if actual == expected:
        return
    for i, (a, b) in enumerate(zip(actual, expected)):
        if a != b:
            test.fail("line %d of %d is %r, not %r" % (i + 1, len(expected), a, b))
    test.fail("%d lines, not %d" % (len(actual), len(expected)))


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
        images.update(real_images() or {})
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

    # Names that differ only by what draws little or nothing, or by text that reads like one of
    # the page's marks: each pair must look different in its row, its tooltip and a copy.
    NAME_PAIRS = [
        ("two  spaces.bin", "two spaces.bin"),
        ("trail.bin ", "trail.bin"),
        (" lead.bin", "lead.bin"),
        ("three   spaces.bin", "three spaces.bin"),
        ("no\u00a0break.bin", "no break.bin"),
        ("caf\u00e9.bin", "cafe\u0301.bin"),
        ("tag\U000e0041.bin", "tag.bin"),
        ("cgj\u034f.bin", "cgj.bin"),
        ("vs\ufe0f.bin", "vs.bin"),
        ("zwj\u200d.bin", "zwj.bin"),
        ("fvs\u180b.bin", "fvs.bin"),
        ("line\nbreak.bin", "line\\nbreak.bin"),
        ("\u202egnp.bin", "<U+202E>gnp.bin"),
    ]
    # Names whose joiners and selectors do their work: shown as they are.
    NATURAL_NAMES = ["\u0645\u06cc\u200c\u062e\u0648\u0627\u0647\u0645.bin",
                     "\u0915\u094d\u200d\u0937.bin",
                     "\U0001f468\u200d\U0001f469\u200d\U0001f467.bin",
                     "\U0001f3f3\ufe0f\u200d\U0001f308.bin", "\u2764\ufe0f.bin"]
    # Names that would be markup if the page took them for it.
    MARKUP_NAMES = ["a<b>c.bin", "<img src=x onerror=window.injected=1>.bin", "&amp;.bin"]

    def test_names_never_look_alike_and_keep_their_bytes(self):
        names = [name for pair in self.NAME_PAIRS for name in pair]
        names += self.NATURAL_NAMES + self.MARKUP_NAMES
        images = {"names/" + name: sample_image() if i % 3 == 0 else bytes(10)
                  for i, name in enumerate(names)}
        write_images(self.work, images)
        self.browser.drop_made_up([{"path": path, "data": b64(content)}
                                   for path, content in images.items()])
        self.browser.wait_until_done(len(images))
        # The page's order: by UTF-16 code units, as a script compares text.
        paths = sorted(images, key=lambda path: path.encode("utf-16-be"))
        index = {path[len("names/"):]: i + 2 for i, path in enumerate(paths)}
        driver = self.browser.driver
        driver.execute_script(
            "window.copied = null;"
            "Object.defineProperty(navigator, 'clipboard', {configurable: true, value: {"
            "    writeText: (text) => { window.copied = text; return Promise.resolve(); }}});")
        self.browser.press("copy-shown")
        self.browser.wait_for(lambda: self.browser.notice().startswith("Copied"), "not copied")
        copied = driver.execute_script("return window.copied").split("\n")[:-1]
        self.assertEqual(len(copied), len(paths), "a name's line break split a copied row")
        by_index = {i + 2: row for i, row in enumerate(self.browser.rows(names=True))}
        self.assertEqual(len(by_index), len(paths))
        line = {name: copied[i - 2] for name, i in index.items()}
        for a, b in self.NAME_PAIRS:
            with self.subTest(pair=[a, b]):
                picture = []
                for name in (a, b):
                    self.browser.show_row(index[name])
                    picture.append(drawn(self.browser.picture(
                        "#results tr[aria-rowindex='%d'] .path-line" % index[name])))
                self.assertTrue(picture[0] != picture[1], "drawn alike")
                self.assertNotEqual(by_index[index[a]][0], by_index[index[b]][0])
                self.assertNotEqual(line[a], line[b])
        for name in self.NAME_PAIRS[-2] + self.NAME_PAIRS[-1]:
            self.assertNotRegex(by_index[index[name]][0], "[\n\u202e]")
        self.assertEqual([by_index[index[name]][1] for name in self.NAME_PAIRS[-1]],
                         ["<U+202E>gnp.bin", "\\<U+202E>gnp.bin"])
        self.assertEqual([line[name].split("\t")[0] for name in
                          ("line\nbreak.bin", "line\\nbreak.bin", "trail.bin ")],
                         ["names/line\\nbreak.bin", "names/line\\\\nbreak.bin",
                          "names/trail.bin "])
        self.assertEqual(by_index[index["trail.bin "]][0], "names/trail.bin\u2423")
        for name in self.NATURAL_NAMES:
            with self.subTest(natural=name):
                self.assertEqual(by_index[index[name]][1:], [name, 0])
        self.assertEqual(driver.execute_script(
            "return [document.querySelectorAll('#results img, #results b').length,"
            "        window.injected === undefined]"), [0, True])
        self.assertEqual([by_index[index[name]][1] for name in self.MARKUP_NAMES],
                         self.MARKUP_NAMES)
        saved = self.browser.save_log()
        self.assertEqual(saved, console_log(self.work, paths))
        self.assertIn(b"names/line\r\nbreak.bin - Not found\r\n", saved)
        self.assertIn("names/\u202egnp.bin - ".encode("utf-8"), saved)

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
                 {"path": "g-refused.bin", "fails": "SecurityError"},
                 {"path": "h-shrunk.bin", "zeros": 50, "claims": 5000},
                 {"path": "i-emptied.bin", "zeros": 0, "claims": 5000},
                 {"path": "j-aborted.bin", "fails": "AbortError"}]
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
            ["h-shrunk.bin", "Read File Error", "(changed since it was chosen)"],
            ["i-emptied.bin", "Read File Error", "(gone or changed since it was chosen)"],
            ["j-aborted.bin", "Read File Error", "(gone or changed since it was chosen)"]])
        self.assertEqual(self.browser.summary(),
                         "10 images: 2 found, 1 not found, 7 read errors (1 empty file).")

    def test_checksums_an_image_carries(self):
        # Longer than the window: the page reads the rest to check them.
        wrapped = wrapped_image(image_code(98006))
        header = header_image(image_code(30000))
        images = {
            "a-wrapped.bin": wrapped,
            "b-wrapped-damaged-past-64-kib.bin": changed_at(wrapped, 80000),
            "c-wrapped-crc-changed.bin": changed_at(wrapped, len(wrapped) - 1),
            "d-wrapped-cut.bin": wrapped[:70000],
            "e-wrapped-longer.bin": wrapped + bytes(512),
            "f-header.bin": header,
            "g-header-damaged.bin": changed_at(header, len(header) - 1),
            "h-header-cut.bin": header[:20000],
            "i-length.bin": length_image(image_code(20000)),
            "j-code-alone.bin": sample_image(),
            "k-too-large.bin": wrapped_image(image_code(1 << 20)),
        }
        real = real_images()
        if real is not None:
            usb4 = real["usb4-bridge-fw-240417_85_00_00.bin"]
            images.update({"l-usb4.bin": usb4, "m-usb4-damaged.bin": changed_at(usb4, 90000),
                           "n-usb4-cut.bin": usb4[:65536],
                           "o-dump-with-3c-and-sum.bin": real["bridge-fw-141126_A1_CC_40.bin"]})
        paths = write_images(self.work, images)
        self.browser.choose_files(paths)
        self.browser.wait_until_done(len(paths))
        names = sorted(images)
        self.assert_rows_match_console(self.work, names)
        checks = {row[0]: row[2] for row in self.browser.rows(checks=True)}
        expected = {
            "a-wrapped.bin": "checksums hold",
            "b-wrapped-damaged-past-64-kib.bin": "checksum does not hold: the image is damaged",
            "c-wrapped-crc-changed.bin": "checksum does not hold: the image is damaged",
            "d-wrapped-cut.bin": "cut short: 70000 of 98016 bytes",
            "e-wrapped-longer.bin": "longer than it says: 512 bytes past its end",
            "f-header.bin": "checksums hold",
            "g-header-damaged.bin": "checksum does not hold: the image is damaged",
            "h-header-cut.bin": "cut short: 20000 of 30132 bytes",
            "i-length.bin": "checksums hold",
            "j-code-alone.bin": "",
            "k-too-large.bin": "too large to check",
            "l-usb4.bin": "checksums hold",
            "m-usb4-damaged.bin": "checksum does not hold: the image is damaged",
            "n-usb4-cut.bin": "cut short: 65536 of 98016 bytes",
            "o-dump-with-3c-and-sum.bin": "",
        }
        self.assertEqual(checks, {name: expected[name] for name in names})
        damaged = 4 if real is not None else 3
        cut = 3 if real is not None else 2
        self.assertEqual(self.browser.summary(),
                         "%d images: %d found, 0 not found, 0 read errors. %d images damaged, "
                         "%d images cut short." % (len(names), len(names), damaged, cut))
        # The filter finds the words, Copy shown gives them a column, the log stays the console's.
        self.browser.set_filter("damaged", damaged)
        self.browser.driver.execute_script(
            "window.copied = null;"
            "Object.defineProperty(navigator, 'clipboard', {configurable: true, value: {"
            "    writeText: (text) => { window.copied = text; return Promise.resolve(); }}});")
        self.browser.press("copy-shown")
        self.browser.wait_for(lambda: self.browser.notice().startswith("Copied"), "not copied")
        copied = self.browser.driver.execute_script("return window.copied").split("\n")
        self.assertEqual(copied[0], "b-wrapped-damaged-past-64-kib.bin\t"
                         "Img version: 261211_01_02_10 [6]\t"
                         "checksum does not hold: the image is damaged")
        self.assertEqual(self.browser.save_log(), console_log(self.work, names))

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
        self.browser.drop_many(count)
        self.browser.wait_for(lambda: self.browser.row_count() == count, "no rows")
        self.browser.sort_by("version")
        self.browser.wait_until_done(count, timeout=60)
        self.assertEqual(self.browser.summary(),
                         "%d images: %d found, %d not found, 0 read errors."
                         % (count, count - (count + 2) // 3, (count + 2) // 3))
        self.assertLess(self.browser.drawn_rows(), 200)
        # The whole order, as the log is saved in it: every found image (one version, so in
        # the order they came) before every one without a version.
        names = ["big/image-%07d.bin" % i for i in range(count)]
        found = [name + " - 010203_04_05_06 [6]" for i, name in enumerate(names) if i % 3]
        blank = [name + " - Not found" for i, name in enumerate(names) if not i % 3]
        assert_same_lines(self, self.browser.save_log().decode("ascii").split("\r\n"),
                          found + blank + [""])

    def test_version_sort_is_kept_up_while_images_are_read(self):
        # Sorted while they are read: the rows read so far lead, and no row still to be read
        # sits among them. Reads are let through by the test, 60 of 150 first.
        specs = [{"path": "slow/image-%03d.bin" % i, "gate": True,
                  "data": b64(sample_image() if i % 2 else bytes(100))} for i in range(150)]
        self.browser.drop_made_up(specs, folders=False)
        self.browser.wait_for(lambda: self.browser.row_count() == 150, "no rows")
        self.browser.sort_by("version")
        self.browser.open_gates(60)
        self.browser.wait_for(lambda: "(60 read so far)" in self.browser.summary(),
                              "the first 60 were not read")
        top = ("window.scrollTo(0, 0);"
               "return Array.from(document.querySelectorAll('#results tbody tr[aria-rowindex]'),"
               "                  (row) => row.cells[1].className.split(' ')[1]).slice(0, 60);")
        read = ["found"] * 30 + ["not-found"] * 30
        self.browser.wait_for(
            lambda: (lambda kinds: len(kinds) >= 20 and kinds == read[:len(kinds)])(
                self.browser.driver.execute_script(top)), "the rows read do not lead", timeout=10)
        self.browser.open_gates()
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
        self.browser.drop_many(count)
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

    # The rows a person sees now: [row numbers of the rows in the window, of those wholly in
    # it, where the first of them starts], after the page has drawn.
    IN_VIEW = """
        const done = arguments[arguments.length - 1];
        requestAnimationFrame(() => requestAnimationFrame(() => {
            const height = window.innerHeight;
            const boxes = Array.from(
                document.querySelectorAll('#results tbody tr[aria-rowindex]'),
                (row) => [Number(row.getAttribute('aria-rowindex')) - 1,
                          row.getBoundingClientRect()])
                .filter(([, box]) => box.bottom > 0 && box.top < height);
            done([boxes.map(([n]) => n),
                  boxes.filter(([, box]) => box.top >= 0 && box.bottom <= height + 0.5)
                       .map(([n]) => n),
                  boxes.length > 0 ? boxes[0][1].top : null]);
        }));
    """

    def in_view(self):
        return self.browser.driver.execute_async_script(self.IN_VIEW)

    def assert_moves(self, moves):
        """Each move ([name, do, direction]) shows rows next to those shown before, in its
        direction: never backwards, never a row passed unseen; a wheel notch or a key moves;
        PageDown shows, wholly, the row after the last one wholly shown."""
        before = self.in_view()
        for name, do, direction in moves:
            do()
            after = self.in_view()
            # A browser on a busy machine can draw a move some frames late.
            deadline = time.monotonic() + 60
            while (not name.startswith("scroll") and time.monotonic() < deadline
                   and [after[0][0], after[2]] == [before[0][0], before[2]]):
                time.sleep(0.1)
                after = self.in_view()
            what = "%s from rows %d-%d to %d-%d" % (name, before[0][0], before[0][-1],
                                                    after[0][0], after[0][-1])
            if direction > 0:
                self.assertGreaterEqual(after[0][0], before[0][0], what + ": backwards")
                self.assertLessEqual(after[0][0], before[0][-1] + 1, what + ": rows skipped")
            else:
                self.assertLessEqual(after[0][-1], before[0][-1], what + ": backwards")
                self.assertGreaterEqual(after[0][-1], before[0][0] - 1, what + ": rows skipped")
            if not name.startswith("scroll"):
                self.assertNotEqual([after[0][0], after[2]], [before[0][0], before[2]],
                                    what + ": did not move")
            if name == "PageDown":
                self.assertIn(before[1][-1] + 1, after[1], what)
            before = after
        return before

    def test_every_row_by_wheel_keys_and_scrollbar(self):
        # A million rows, taller than any browser lays out: 1 in 50 a version (a short row),
        # the others withheld (rows with a reason, taller).
        count = 1000000
        self.browser.drop_many(count, "W" * 49 + "F")
        self.browser.wait_until_done(count, timeout=300)
        driver = self.browser.driver
        browser = self.browser
        driver.execute_script("document.querySelector('#results tbody')"
                              ".scrollIntoView({block: 'start'})")
        selected = driver.execute_script(self.SELECT_PATH, 4)
        self.assertEqual(selected, "big/image-0000002.bin")
        scroll = lambda px: lambda: driver.execute_script("window.scrollBy(0, arguments[0])", px)
        key = lambda name: lambda: browser.key(name)
        wheel = lambda delta: lambda: browser.wheel(delta)
        for width in (1280, 390, 320):
            with self.subTest(width=width):
                browser.set_viewport(width, 800)
                self.in_view()
                # The scrollbar dragged to its middle shows the middle of the list.
                driver.execute_script(
                    "const body = document.querySelector('#results tbody');"
                    "const top = body.getBoundingClientRect().top + window.scrollY;"
                    "window.scrollTo(0, top + (body.offsetHeight - window.innerHeight) / 2);")
                middle = self.in_view()[0][0]
                self.assertLess(abs(middle - count / 2), count / 100, middle)
                # Words that appear above the list push it down, no more: the browser's scroll
                # anchoring has no say.
                browser.drop_made_up([], folders=False)
                browser.wait_for(lambda: browser.notice().startswith("No files came"), "no word")
                self.assertLessEqual(abs(self.in_view()[0][0] - middle), 3)
                driver.execute_script("document.getElementById('notice').hidden = true")
                self.assert_moves(
                    [("wheel", wheel(100), 1)] * 4 + [("wheel up", wheel(-100), -1)] * 2 +
                    [("ArrowDown", key("ArrowDown"), 1)] * 3 +
                    [("ArrowUp", key("ArrowUp"), -1)] * 2 +
                    [("PageDown", key("PageDown"), 1)] * 4 +
                    [("PageUp", key("PageUp"), -1)] * 2 + [("space", key(" "), 1)] +
                    [("scroll 1 px", scroll(1), 1)] * 3 + [("scroll -1 px", scroll(-1), -1)] * 3 +
                    [("scroll 30 px", scroll(30), 1)] * 3 + [("scroll -30 px", scroll(-30), -1)])
                # Row 500,001 by scrolling alone, in steps no larger than a page.
                for _ in range(200):
                    shown = self.in_view()[1]
                    if 500001 in shown:
                        break
                    browser.key("PageDown" if shown[-1] < 500001 else "PageUp")
                self.assertIn(500001, self.in_view()[1])
                # End shows the page's end; the first row met on the way back is the last.
                browser.key("End")
                for _ in range(10):
                    if self.in_view()[0]:
                        break
                    browser.key("PageUp")
                self.assertEqual(self.in_view()[0][-1], count)
                browser.key("Home")
                self.assertEqual(driver.execute_script("return window.scrollY"), 0)
        # The path selected at the start is selected still, where it was.
        driver.execute_script("document.querySelector('#results tbody')"
                              ".scrollIntoView({block: 'start'})")
        self.in_view()
        self.assertEqual(driver.execute_script(
            "return [window.getSelection().toString(), window.selectedCell.isConnected]"),
            [selected, True])

    def test_a_new_width_keeps_the_row_at_the_top(self):
        # A phone turned, or a window made narrower: rows change height, and the row at the top
        # of the window stays there, whether the list is mapped or not.
        for count in (3000, 1000000):
            with self.subTest(count=count):
                self.browser.open()
                self.browser.drop_many(count, "W" * 9 + "F")
                self.browser.wait_until_done(count, timeout=300)
                self.browser.set_viewport(1200, 800)
                self.browser.driver.execute_script(
                    "const body = document.querySelector('#results tbody');"
                    "window.scrollTo(0, body.getBoundingClientRect().top + window.scrollY"
                    "                   + body.offsetHeight * 0.4);")
                top = self.in_view()[0][0]
                for width in (600, 1000):
                    self.browser.set_viewport(width, 800)
                    self.assertLessEqual(abs(self.in_view()[0][0] - top), 1, width)

    def test_the_filter_finds_what_the_rows_show(self):
        # Each name, and its row's tooltip.
        names = {"line\nbreak.bin": "m/line\\nbreak.bin",
                 "line\\nbreak.bin": "m/line\\\\nbreak.bin",
                 "\u202egnp.bin": "m/<U+202E>gnp.bin",
                 "<U+202E>gnp.bin": "m/\\<U+202E>gnp.bin",
                 "tab\there.bin": "m/tab\\there.bin",
                 "two  spaces.bin": "m/two\u2423\u2423spaces.bin"}
        self.browser.drop_made_up([{"path": "m/" + name, "zeros": 10} for name in names])
        self.browser.wait_until_done(len(names))
        # A mark as drawn finds the rows that show it; the text finds the names that hold it;
        # a backslash drawn before text of the name finds that name alone.
        cases = [("\\n", ["line\nbreak.bin", "line\\nbreak.bin"]),
                 ("\\\\n", ["line\\nbreak.bin"]),
                 ("<U+202E>", ["\u202egnp.bin", "<U+202E>gnp.bin"]),
                 ("\\<U+202E>", ["<U+202E>gnp.bin"]),
                 ("\\t", ["tab\there.bin"]),
                 ("two  spaces", ["two  spaces.bin"])]
        for text, shown in cases:
            with self.subTest(text=text):
                self.browser.set_filter(text, len(shown))
                self.assertEqual(sorted(self.browser.driver.execute_script(
                    "return Array.from(document.querySelectorAll('#results tbody"
                    "                                            tr[aria-rowindex]'),"
                    "                  (row) => row.cells[0].title)")),
                    sorted(names[name] for name in shown))

    def test_a_file_that_went_after_it_was_chosen(self):
        paths = write_images(self.work, {"a-kept.bin": sample_image(), "b-gone.bin": sample_image()})
        self.browser.drop_files(paths, meanwhile=lambda: os.remove(paths[1]))
        self.browser.wait_until_done(2)
        self.assertEqual(self.browser.rows(reasons=True), [
            ["a-kept.bin", "Img version: 261211_01_02_10 [6]", ""],
            ["b-gone.bin", "Read File Error", "(gone or changed since it was chosen)"]])

    def test_results_that_come_under_a_filter_show_in_it(self):
        specs = [{"path": "wait/image-%d.bin" % i, "gate": True,
                  "data": b64(sample_image() if i % 2 else bytes(100))} for i in range(6)]
        self.browser.drop_made_up(specs, folders=False)
        self.browser.wait_for(lambda: self.browser.row_count() == 6, "no rows")
        self.browser.set_filter("not found", 0)
        self.browser.open_gates()
        self.browser.wait_until_done(3)
        self.assertEqual([row[0] for row in self.browser.rows()],
                         ["image-0.bin", "image-2.bin", "image-4.bin"])
        self.assertTrue(self.browser.summary().endswith("Showing 3 of 6."))

    def test_a_printout_of_many_rows_holds_the_first_5000_and_says_so(self):
        self.browser.drop_many(6000, "W")
        self.browser.wait_until_done(6000)
        driver = self.browser.driver
        driver.execute_script("window.dispatchEvent(new Event('beforeprint'))")
        self.assertEqual(driver.execute_script(
            "const items = document.querySelectorAll('#print-rows li');"
            "return [items.length, items[0].firstChild.textContent,"
            "        items[items.length - 1].firstChild.textContent,"
            "        document.getElementById('print-summary').textContent]"),
            [5000, "big/image-0000000.bin", "big/image-0004999.bin",
             "6000 images: 0 found, 0 not found, 6000 read errors. A printout "
             "of this page holds the first 5000 of the 6000 rows shown, in this order; Save "
             "results log gives every image's line."])
        driver.execute_script("window.dispatchEvent(new Event('afterprint'))")
        self.assertEqual(driver.execute_script(
            "return document.querySelectorAll('#print-rows li').length"), 0)

    def test_rows_that_get_a_reason_make_the_list_taller(self):
        # Shown first as being read, then each a read error, with its reason on a line of its
        # own: every row is that much taller, and each sits where the list says.
        count = 3000
        self.browser.drop_made_up([{"path": "r/image-%04d.bin" % i, "gate": True,
                                    "fails": "NotFoundError"} for i in range(count)],
                                  folders=False)
        self.browser.wait_for(lambda: self.browser.row_count() == count, "no rows")
        self.browser.open_gates()
        self.browser.wait_until_done(count)
        driver = self.browser.driver
        # A row's height: from its top to the next row's (rows share their borders).
        tall, height = driver.execute_script(
            "const body = document.querySelector('#results tbody');"
            "const rows = body.querySelectorAll('tr[aria-rowindex]');"
            "return [rows[2].getBoundingClientRect().top - rows[1].getBoundingClientRect().top,"
            "        body.getBoundingClientRect().height]")
        # Each row is drawn to a fraction of a pixel: the rows drawn may add up to a few.
        self.assertAlmostEqual(height, count * tall, delta=tall / 2)
        driver.execute_script(
            "const body = document.querySelector('#results tbody');"
            "window.scrollTo(0, body.getBoundingClientRect().top + window.scrollY"
            "                   + 2000.5 * arguments[0]);", tall)
        self.assertEqual(self.in_view()[0][0], 2001)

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
                         "f/B-blank.bin\tImage version not found\t\n"
                         "f/e-blank.bin\tImage version not found\t\n")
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
        range.selectNodeContents(row.querySelector('.path-text'));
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

    # What a copy of the selection takes: the text the page puts on the clipboard for a copy,
    # and the selection's own text.
    COPY_SELECTION = """
        const data = new DataTransfer();
        const copy = new ClipboardEvent('copy', {clipboardData: data, bubbles: true,
                                                 cancelable: true});
        document.dispatchEvent(copy);
        return [copy.defaultPrevented ? copy.clipboardData.getData('text/plain') : null,
                window.getSelection().toString()];
    """

    def test_a_selected_path_copies_its_bytes_and_survives_scrolling(self):
        odd = ["tab\there.bin", "trail.bin ", "two  spaces.bin", "\u202egnp.bin"]
        specs = [{"path": "sel/folder-%03d/image.bin" % i, "zeros": 10} for i in range(500)]
        specs += [{"path": "sel/odd/" + name, "zeros": 10} for name in odd]
        self.browser.drop_made_up(specs)
        self.browser.wait_until_done(len(specs))
        driver = self.browser.driver
        # Each name copies as it is, spaces, tab and override included.
        for i, name in enumerate(odd):
            with self.subTest(name=name):
                self.browser.show_row(502 + i)
                driver.execute_script(self.SELECT_PATH, 502 + i)
                copied, selected = driver.execute_script(self.COPY_SELECTION)
                self.assertEqual(copied, "sel/odd/" + name)
                if " " in name:
                    # Spaces as they are in the selection itself, too.
                    self.assertEqual(selected, "sel/odd/" + name)
        self.browser.show_row(6)
        self.assertEqual(driver.execute_script(self.SELECT_PATH, 6), "sel/folder-004/image.bin")
        # Down far enough that rows are drawn and let go below and above, to the end, and back.
        height = driver.execute_script(
            "return document.querySelector('#results tbody tr[aria-rowindex]')"
            ".getBoundingClientRect().height")
        for step in (15 * height, -15 * height, 100 * height, 1e9, -1e9):
            driver.execute_async_script(self.SCROLL_BY, step)
        driver.execute_script("document.querySelector('#results tbody')"
                              ".scrollIntoView({block: 'start'})")
        driver.execute_async_script(self.SCROLL_BY, 0)
        self.assertEqual(driver.execute_script(
            "const cell = window.selectedCell;"
            "return [window.getSelection().toString(), cell.isConnected,"
            "        cell.closest('tr').getAttribute('aria-rowindex'),"
            "        cell.getBoundingClientRect().top >= 0]"),
            ["sel/folder-004/image.bin", True, "6", True])
        self.assertEqual(driver.execute_script(self.COPY_SELECTION)[0], "sel/folder-004/image.bin")

    # Every outcome cell's text fits it; every path cell that does not fit shows an ellipsis
    # and has its whole path in its title, its name in view before any of its folder.
    FITS = """
        return Array.from(document.querySelectorAll('#results tbody tr[aria-rowindex]'),
                          (row) => {
            const [path, outcome] = row.cells;
            const line = path.querySelector('.path-line');
            const name = path.querySelector('.name').getBoundingClientRect();
            const box = line.getBoundingClientRect();
            const cut = line.scrollWidth > line.clientWidth;
            const lines = Array.from(outcome.querySelectorAll('.reason, .check'));
            return [path.title, outcome.scrollWidth <= outcome.clientWidth &&
                                    lines.every((l) => l.scrollWidth <= l.clientWidth),
                    !cut || getComputedStyle(line).textOverflow === 'ellipsis',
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
                 {"path": "fit/" + long_name, "data": b64(sample_image())},
                 # The longest words a check has, and one with long numbers.
                 {"path": "fit/damaged.bin",
                  "data": b64(changed_at(wrapped_image(image_code(70000)), 0x9000))},
                 {"path": "fit/longer.bin",
                  "data": b64(wrapped_image(image_code(70000)) + bytes(100000))}]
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
        self.browser.drop_many(20000)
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
                    # An image that carries checksums, also as a download cut short and as a
                    # copy with one byte changed.
                    if name.startswith("usb4-"):
                        whole = images["firmware/" + name]
                        images["firmware/download-cut.bin"] = whole[:70000]
                        images["firmware/one-byte-changed.bin"] = changed_at(whole, 0x9000)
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


def bench_against(count, rounds, other_page):
    """COUNT real images (the fixtures, in turn) read by OTHER_PAGE and by this page in
    Chromium, rounds taking turns, from the moment the folder is chosen until every row is
    shown: what a page of real images costs against another build of it."""
    fixtures = fixtures_dir()
    if not fixtures:
        raise SystemExit("the real images are not part of the repository: put them in "
                         "../shared/fixtures (or name their folder in TOLMARIK_FIXTURES)")
    names = sorted(n for n in os.listdir(fixtures) if n.endswith(".bin"))
    images = []
    for name in names:
        with open(os.path.join(fixtures, name), "rb") as f:
            images.append(f.read())
    work = tempfile.mkdtemp(prefix="tolmarik-bench-")
    browser = Chromium()
    taken = {"other": [], "this": []}
    try:
        write_images(work, {"batch/image-%06d.bin" % i: images[i % len(images)]
                            for i in range(count)})
        for _ in range(rounds):
            for which, path in (("other", os.path.abspath(other_page)), ("this", page_path())):
                browser.driver.get("file://" + path)
                browser.wait_for(lambda: browser.state() == "empty", "the page did not start")
                browser.choose_folder(os.path.join(work, "batch"))
                browser.wait_until_done(count, timeout=max(60, count // 100))
                taken[which].append(int(browser.driver.execute_script(
                    "return document.body.dataset.elapsedMs")))
    finally:
        browser.close()
        shutil.rmtree(work, ignore_errors=True)
    other = statistics.median(taken["other"])
    this = statistics.median(taken["this"])
    print("%d real images (%s in turn), medians of %d rounds that take turns, from the choice "
          "to the last row" % (count, ", ".join(names), rounds))
    print("other page %s: %.0f ms %r" % (other_page, other, taken["other"]))
    print("this page: %.0f ms %r" % (this, taken["this"]))
    print("this/other: %.2f" % (this / other))


def bench_many(count):
    """COUNT images made up in the page (MANY_DROP, two of three with a version), in the engine
    TOLMARIK_ENGINE names, loaded, cleared and loaded again: the time until every row is
    shown, what the browser's processes take before, after each load and after Clear, the time
    to scroll to the last row (which must be in view), and in Chromium the time to sort by
    version and to save the log."""
    browser = ENGINES[engine()]()
    mib = lambda value: value / (1 << 20)
    try:
        browser.open()
        driver = browser.driver
        before = browser.memory()
        loads = []
        for load in (1, 2):
            started = time.monotonic()
            browser.drop_many(count)
            peak = 0
            while browser.state() != "done" or browser.row_count() != count:
                peak = max(peak, memory_below(browser.driver_pid()))
                time.sleep(1)
            shown = time.monotonic() - started
            loads.append(browser.memory())
            print("page (%s): load %d of %d images made up in the page: every row shown in "
                  "%.1f s, %.0f MiB added to the browser once it has collected its garbage "
                  "(%.0f MiB at most while reading; %.0f MiB before)"
                  % (engine(), load, count, shown, mib(loads[-1] - before), mib(peak - before),
                     mib(before)))
            if load == 1:
                started = time.monotonic()
                last = browser.last_row()
                scrolled = time.monotonic() - started
                if last != [count + 1, "big/image-%07d.bin" % (count - 1), True]:
                    raise AssertionError("the last row is not in view: %r" % last)
                print("page (%s): the last row scrolled to in %.1f s" % (engine(), scrolled))
                if "measure the heap" in browser.can:
                    started = time.monotonic()
                    browser.sort_by("version")
                    browser.wait_for(lambda: browser.state() == "done", "not sorted", 600)
                    sorted_s = time.monotonic() - started
                    started = time.monotonic()
                    saved = browser.save_log()
                    print("page: sorted by version in %.1f s, log of %d lines saved in %.1f s"
                          % (sorted_s, saved.count(b"\r\n"), time.monotonic() - started))
            browser.press("clear")
            browser.wait_for(lambda: browser.summary() == "No images yet.", "not cleared")
            print("page (%s): after Clear, %.0f MiB more than before the first load"
                  % (engine(), mib(browser.memory() - before)))
        print("page (%s): the second load takes %.2f of the first's memory (%.2f of what it "
              "added)" % (engine(), loads[1] / loads[0], (loads[1] - before) / (loads[0] - before)))
    finally:
        browser.close()


# A page that does nothing with a folder but count what the browser hands over, and keep time.
BLANK_PAGE = """<!DOCTYPE html>
<meta charset="utf-8"><title>a folder, counted</title>
<input type="file" id="folder-picker" webkitdirectory>
<script>
document.getElementById("folder-picker").addEventListener("change", (event) => {
    window.handedOver = event.target.files.length;
    document.body.dataset.state = "done";
});
</script>
"""

# Keeps the longest time the page did not answer (a timer's turns every 50 ms, and how far
# apart they came) and, where the browser tells (Chromium's long animation frames), the longest
# run of the page's own script.
HEARTBEAT = """
window.longestPause = 0;
window.longestScript = null;
let last = performance.now();
setInterval(() => {
    const now = performance.now();
    window.longestPause = Math.max(window.longestPause, now - last);
    last = now;
}, 50);
if ((PerformanceObserver.supportedEntryTypes || []).includes("long-animation-frame")) {
    window.longestScript = 0;
    new PerformanceObserver((entries) => {
        for (const frame of entries.getEntries()) {
            for (const script of frame.scripts) {
                window.longestScript = Math.max(window.longestScript, script.duration);
            }
        }
    }).observe({ type: "long-animation-frame", buffered: true });
}
"""


def make_folder(folder, count):
    """count small files in folder, a third of them with a version, the others blank."""
    os.makedirs(folder, exist_ok=True)
    found = with_code(64, 0, version_code([1, 2, 3, 4, 5, 6]))
    for i in range(count):
        descriptor = os.open(os.path.join(folder, "image-%07d.bin" % i),
                             os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        os.write(descriptor, found if i % 3 == 0 else bytes(8))
        os.close(descriptor)


def bench_folder(count):
    """A real folder of count small files, chosen as a person chooses it, in Chromium (its own
    folder choice, as its driver makes it) and in Firefox (its own picker, in a window, worked
    with the X server's pointer and keys): first in a page that does nothing with the files,
    to see what the browser costs by itself, then in the page. For each: the time until the
    browser hands the files over (or every row is shown), the longest time the page did not
    answer and, in Chromium, the longest run of a script of the page's own, and what more the
    browser takes (at most meanwhile, and 10 s after). A browser that takes more than 30
    minutes or 16 GiB more is given up on."""
    work = tempfile.mkdtemp(prefix="tolmarik-folder-")
    folder = os.path.join(work, "images")
    mib = lambda value: value / (1 << 20)
    try:
        started = time.monotonic()
        make_folder(folder, count)
        print("a folder of %d files made in %.0f s" % (count, time.monotonic() - started))
        blank = os.path.join(work, "blank.html")
        with open(blank, "w", encoding="utf-8") as f:
            f.write(BLANK_PAGE)
        # One engine where TOLMARIK_ENGINE names it, else both.
        names = [engine()] if "TOLMARIK_ENGINE" in os.environ else ["chromium", "firefox"]
        for name in names:
            for what, url in (("a page that does nothing", "file://" + blank),
                              ("the page", "file://" + page_path())):
                browser = Chromium() if name == "chromium" else Firefox(window=True)
                try:
                    browser.driver.get(url)
                    before = memory_below(browser.driver_pid())
                    browser.driver.execute_script(HEARTBEAT)
                    started = time.monotonic()
                    if name == "chromium":
                        browser.choose_folder(folder)
                    else:
                        browser.choose_folder_by_hand(
                            "#folder-picker" if url.endswith("blank.html") else "#choose-folder",
                            folder)
                    peak = before
                    gave_up = ""
                    while not gave_up:
                        try:
                            if browser.state() == "done":
                                break
                        except (TimeoutException, AssertionError):
                            pass  # the page does not answer even its driver
                        peak = max(peak, memory_below(browser.driver_pid()))
                        if time.monotonic() - started > 1800:
                            gave_up = "not done after 30 minutes"
                        elif peak - before > (16 << 30):
                            gave_up = "16 GiB more taken"
                        time.sleep(1)
                    took = time.monotonic() - started
                    if gave_up:
                        print("%s, %s: given up after %.0f s (%s; %.0f MiB more at most)"
                              % (name, what, took, gave_up, mib(peak - before)))
                        continue
                    time.sleep(10)
                    after = memory_below(browser.driver_pid())
                    handed, pause, script = browser.driver.execute_script(
                        "return [window.handedOver !== undefined ? window.handedOver :"
                        "        Number(document.getElementById('results')"
                        "               .getAttribute('aria-rowcount')) - 1,"
                        "        window.longestPause, window.longestScript]")
                    print("%s, %s: %d files in %.1f s; it did not answer for %.0f ms at most%s; "
                          "the browser took %.0f MiB more at most, %.0f MiB 10 s after"
                          % (name, what, handed, took, pause,
                             "" if script is None else
                             " (the longest run of its own script: %.0f ms)" % script,
                             mib(max(peak, after) - before), mib(after - before)))
                finally:
                    browser.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--bench", type=int)
    parser.add_argument("--many", type=int)
    parser.add_argument("--folder", type=int)
    parser.add_argument("--against")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--screenshot")
    parser.add_argument("--width", type=int, default=1200)
    parser.add_argument("--height", type=int, default=900)
    parser.add_argument("--zoom", type=float, default=1)
    parser.add_argument("--dark", action="store_true")
    parser.add_argument("--printed", action="store_true")
    args, rest = parser.parse_known_args()
    if args.bench and args.against:
        bench_against(args.bench, args.rounds, args.against)
        return
    if args.bench:
        bench(args.bench, args.rounds)
        return
    if args.many:
        bench_many(args.many)
        return
    if args.folder:
        bench_folder(args.folder)
        return
    if args.screenshot:
        screenshot(args.screenshot, args.width, args.height, args.zoom, args.dark, args.printed)
        return
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
