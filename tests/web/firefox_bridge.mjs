// Drives Debian's Firefox ESR over WebDriver BiDi (puppeteer-core) for page_test.py, which has
// no geckodriver to speak to it: one JSON request a line on standard input, one JSON answer a
// line on standard output ({"value": ...} or {"error": "..."}).
//
//   {"do": "get", "url": "file:///..."}
//   {"do": "script", "script": "...", "args": [...], "async": false}  selenium's conventions:
//       the script's arguments are `arguments`; an async one calls the last of them when done
//   {"do": "files", "id": "file-picker", "paths": ["/tmp/a.bin"]}
//   {"do": "click", "selector": "#clear"}
//   {"do": "wheel", "x": 200, "y": 300, "deltaY": 100}  a wheel notch over that point
//   {"do": "key", "key": "PageDown"}  a key pressed and let go where the focus is
//   {"do": "screenshot", "selector": "#results .name"}  that element as a PNG, as base64
//   {"do": "viewport", "width": 390, "height": 844}
//   {"do": "pdf"}  the page printed, as base64
//   {"do": "quit"}
import puppeteer from "puppeteer-core";
import readline from "node:readline";

const FIREFOX = process.env.TOLMARIK_FIREFOX || "/usr/bin/firefox-esr";

const browser = await puppeteer.launch({
    browser: "firefox",
    executablePath: FIREFOX,
    // In a window of its own (on the display DISPLAY names) where a benchmark works Firefox's
    // own folder picker, which a headless Firefox does not open.
    headless: process.env.TOLMARIK_FIREFOX_WINDOW !== "1",
    protocol: "webDriverBiDi",
    // A busy machine can hold Firefox's start past puppeteer's 30 s, and a key press or a
    // script past its 180 s; the suite's own bounds tell a stuck browser from a slow one.
    timeout: 300000,
    protocolTimeout: 900000,
    extraPrefsFirefox: {
        // No connection of Firefox's own on a machine without a network.
        "network.captive-portal-service.enabled": false,
        "app.update.enabled": false,
        "browser.safebrowsing.downloads.remote.enabled": false,
    },
});
const page = (await browser.pages())[0] || (await browser.newPage());
// Whatever goes wrong in the page's script is kept, for the tests to see.
await page.evaluateOnNewDocument(() => {
    window.pageErrors = [];
    window.addEventListener("error", (e) => window.pageErrors.push(String(e.message)));
    window.addEventListener("unhandledrejection", (e) => window.pageErrors.push(String(e.reason)));
});

// A selenium-style script as one expression, so that no code is made from text in the page,
// whose policy forbids it.
function expression(request) {
    const args = JSON.stringify(request.args || []);
    const body = `function () { ${request.script} }`;
    if (!request.async) {
        return `(${body}).apply(window, ${args})`;
    }
    return `new Promise((resolve) => (${body}).apply(window, ${args}.concat([resolve])))`;
}

async function answer(request) {
    switch (request.do) {
        case "get":
            // A page from disk on a busy machine can take longer than puppeteer's 30 s; the
            // suite's own bound catches a browser that is stuck.
            await page.goto(request.url, { timeout: 300000 });
            return null;
        case "script":
            return await page.evaluate(expression(request));
        case "files": {
            const input = await page.$("#" + request.id);
            await input.uploadFile(...request.paths);
            return null;
        }
        case "click":
            await page.click(request.selector);
            return null;
        case "wheel":
            await page.mouse.move(request.x, request.y);
            await page.mouse.wheel({ deltaY: request.deltaY });
            return null;
        case "key":
            await page.keyboard.press(request.key);
            return null;
        case "screenshot": {
            const element = await page.$(request.selector);
            return Buffer.from(await element.screenshot()).toString("base64");
        }
        case "viewport":
            await page.setViewport({ width: request.width, height: request.height });
            return null;
        case "pdf":
            return Buffer.from(
                await page.pdf({ printBackground: false, timeout: 300000 }),
            ).toString("base64");
        case "quit":
            await browser.close();
            process.exit(0);
        default:
            throw new Error("no such request: " + request.do);
    }
}

const lines = readline.createInterface({ input: process.stdin });
for await (const line of lines) {
    let reply;
    try {
        reply = { value: (await answer(JSON.parse(line))) ?? null };
    } catch (error) {
        reply = { error: String(error && error.stack ? error.stack : error) };
    }
    process.stdout.write(JSON.stringify(reply) + "\n");
}
await browser.close();
