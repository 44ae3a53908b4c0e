// The real status page, served by the real program in service mode, driven in headless
// Chromium: each state, the cards, the actions with the requests they send and the
// toasts they show, the rendering rules, and Quit.
//
//   node status_page.test.mjs BIN STANDIN SOURCE_DIR
//
// Exits 77 (skipped) when chromium or playwright-core is missing.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const [bin, standinBin, sourceDir] = process.argv.slice(2);
const SKIP = 77;

function onPath(name) {
  for (const dir of (process.env.PATH || "").split(":")) {
    if (!dir) continue;
    const p = path.join(dir, name);
    try {
      fs.accessSync(p, fs.constants.X_OK);
      return p;
    } catch {}
  }
  return "";
}

const chromiumPath = onPath("chromium");
let playwright;
try {
  playwright = createRequire(path.join(here, "package.json"))("playwright-core");
} catch {
  playwright = null;
}
if (!chromiumPath || !playwright) {
  console.log(`skipped: ${!chromiumPath ? "chromium not on PATH" : "playwright-core not installed (npm ci)"}`);
  process.exit(SKIP);
}
if (!bin || !standinBin || !sourceDir) {
  console.error("usage: node status_page.test.mjs BIN STANDIN SOURCE_DIR");
  process.exit(2);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, fn, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await sleep(50);
  }
  throw new Error(`timed out waiting for ${what} (last: ${last})`);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on("error", reject);
  });
}

// ---- the world the page runs in ----

const work = fs.mkdtempSync(path.join(os.tmpdir(), "grimtally-browser-"));
const dataDir = path.join(work, "data");
const emptyGame = path.join(work, "nogame");
const game = path.join(work, "game", "_forever_");
const savedDir = path.join(game, "WTF", "Account", "DEMO", "SavedVariables");
const stubDir = path.join(work, "bin");
const xdg = path.join(work, "xdg");
const pickFile = path.join(work, "pick");
for (const d of [dataDir, emptyGame, savedDir, stubDir, xdg, path.join(here, "artifacts")]) fs.mkdirSync(d, { recursive: true });
execFileSync("python3", [path.join(sourceDir, "bench/gen_savedvariables.py"), "--small", "--seed", "5",
  "--out", path.join(savedDir, "Grimtally.lua"), "--manifest", path.join(work, "manifest.json")]);
const manifest = JSON.parse(fs.readFileSync(path.join(work, "manifest.json"), "utf8"));

// The folder dialog answers with the text of $STUB_PICK, or is cancelled when it is absent.
// With $STUB_PICK.fail present it fails as zenity does without a display.
fs.writeFileSync(path.join(stubDir, "zenity"),
  '#!/bin/sh\nif [ -f "$STUB_PICK.fail" ]; then echo "(zenity:9): Gtk-WARNING **: cannot open display: :0" >&2; exit 1; fi\n' +
  'if [ -f "$STUB_PICK" ]; then cat "$STUB_PICK"; echo; else exit 1; fi\n', { mode: 0o755 });
// The browser the program opens: the address it was given goes to $STUB_OPENED.
fs.writeFileSync(path.join(stubDir, "xdg-open"),
  '#!/bin/sh\n[ -n "$STUB_OPENED" ] && printf \'%s\\n\' "$1" >> "$STUB_OPENED"\nexit 0\n', { mode: 0o755 });
// The address a companion opened the page with (its one-time code hands the page the token).
async function openedAddress(file) {
  return until("the page address", () => fs.existsSync(file) && fs.readFileSync(file, "utf8").trim().split("\n").at(-1));
}
// What a script of this user sends: the access token of the companion of `dir`.
function withToken(dir, opts = {}) {
  const token = fs.readFileSync(path.join(dir, "api_token"), "utf8").trim();
  return { ...opts, headers: { ...(opts.headers || {}), Authorization: `Bearer ${token}` } };
}

const children = [];
function startChild(cmd, args, env) {
  const child = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "pipe"] });
  child.out = "";
  child.err = "";
  child.stdout.on("data", (d) => (child.out += d));
  child.stderr.on("data", (d) => (child.err += d));
  child.exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  children.push(child);
  return child;
}

const standin = startChild(standinBin, [], {});
const standinPort = Number(await until("the stand-in", () => (standin.out.match(/listening on 127\.0\.0\.1:(\d+)/) || [])[1]));
const apiUrl = `http://127.0.0.1:${standinPort}`;
async function standinControl(p, body) {
  const r = await fetch(`${apiUrl}${p}`, { method: "POST", body: body === undefined ? "" : JSON.stringify(body) });
  assert.equal(r.status, 200, `stand-in control ${p}`);
}

fs.writeFileSync(path.join(dataDir, "config.json"), JSON.stringify({ apiUrl, customWowPath: emptyGame }));
const port = await freePort();
const origin = `http://127.0.0.1:${port}`;
const openedFile = path.join(work, "opened");
const service = startChild(bin, [`--port=${port}`], {
  GRIMTALLY_DATA_DIR: dataDir,
  STUB_OPENED: openedFile,
  PATH: `${stubDir}:${process.env.PATH}`,
  XDG_CONFIG_HOME: xdg,
  STUB_PICK: pickFile,
  DISPLAY: ":0",
});
await until("the service", async () => (await fetch(`${origin}/api/ping`)).ok);

const browser = await playwright.chromium.launchPersistentContext(fs.mkdtempSync(path.join(work, "profile-")), {
  executablePath: chromiumPath,
  headless: true,
  args: ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync"],
  viewport: { width: 1100, height: 900 },
});

// Every toast the page shows, in order, and every API call it makes.
await browser.addInitScript(() => {
  window.__toasts = [];
  document.addEventListener("DOMContentLoaded", () => {
    const el = document.getElementById("toast");
    if (!el) return;
    new MutationObserver(() => {
      if (el.textContent) window.__toasts.push(el.textContent);
    }).observe(el, { childList: true, characterData: true, subtree: true });
  });
});
const page = browser.pages()[0] || (await browser.newPage());
const calls = [];
page.on("request", (req) => {
  const u = new URL(req.url());
  if (u.pathname.startsWith("/api/") && u.pathname !== "/api/status") {
    calls.push({ method: req.method(), path: u.pathname, body: req.postData(), contentType: req.headers()["content-type"] });
  }
});

const text = (sel) => page.locator(sel).innerText();
const toasts = () => page.evaluate(() => window.__toasts.slice());
async function toastAfter(action, want) {
  const before = (await toasts()).length;
  await action();
  return until(`toast ${JSON.stringify(want)}`, async () => {
    const got = (await toasts()).slice(before);
    return got.includes(want) ? got : false;
  });
}
async function lastCall(p) {
  return until(`a call of ${p}`, () => calls.filter((c) => c.path === p).at(-1));
}
async function status() {
  return (await fetch(`${origin}/api/status`, withToken(dataDir))).json();
}

try {
  await test("the page opened by the program keeps the access token as a cookie", async () => {
    const opened = await openedAddress(openedFile);
    assert.match(opened, new RegExp(`^${origin}/\\?open=\\d+\\.[0-9a-f]{32}\\.[0-9a-f]{32}$`));
    await page.goto(opened);
    assert.equal(page.url(), `${origin}/`, "the code leaves the address");
    const [cookie] = await browser.cookies(origin);
    assert.equal(cookie.name, `grimtally_${port}`);
    assert.equal(cookie.value, fs.readFileSync(path.join(dataDir, "api_token"), "utf8").trim());
    assert.equal(cookie.httpOnly, true);
    assert.equal(cookie.sameSite, "Strict");
    assert.ok(cookie.expires > Date.now() / 1000 + 300 * 86400, "it outlives the browser session");
    assert.equal(await page.evaluate(() => document.cookie), "", "the page's script cannot read it");
    // A bookmark of the plain address works from now on.
    await page.goto(`${origin}/`);
  });

  await test("layout and the needs_path state", async () => {
    assert.equal(await page.title(), "Grimtally AutoSync — WoW Forever Companion");
    assert.equal(await page.locator("img.emblem").getAttribute("alt"), "Grimtally Emblem");
    await until("the emblem", () => page.locator("img.emblem").evaluate((img) => img.complete && img.naturalWidth === 128));
    assert.equal(await text(".title"), "GRIMTALLY");
    assert.match(await text(".subtitle"), /^WoW Forever Auto-Sync\s+v1\.0\.0$/);
    assert.equal(await text("#siteLink"), "Open grimtally.gg ↗");
    await until("the banner", async () => (await page.locator("#banner").getAttribute("class")) === "banner needs_path");
    assert.equal(await page.locator("#siteLink").getAttribute("href"), apiUrl);
    assert.equal(await text("#heading"), "⚠ Point to your WoW _forever_ folder to enable Auto-Sync");
    // The custom folder is set, so the texts speak of it, not of default folders.
    assert.equal(await text("#subline"),
      "No WoW Forever SavedVariables were found in your custom path. Click \"Browse for WoW Folder…\" below and select your _forever_ folder, or Reset Auto to search the usual folders.");
    assert.equal(await text("#files .empty h4"), "Point to your WoW _forever_ folder");
    assert.equal(await text("#files .empty p"), `No Grimtally.lua was found at or below your custom path ${emptyGame}; the usual ` +
      "folders are not searched while it is set. Log in and /reload once with the Grimtally add-on installed, or click " +
      "\u201cBrowse for WoW Folder…\u201d to pick your folder. Reset Auto searches the usual folders again.");
    assert.equal(await page.locator("#guildPills").isHidden(), true);
    assert.equal(await text("#lastSync"), "Pending");
    assert.equal(await text("#guildHint"), "None detected yet");
    assert.equal(await text("#autoValue"), "Off");
    assert.equal(await text("#autoHint"), "Auto-starts silently on login");
    assert.equal(await page.locator("#resetPath").isHidden(), false, "the custom folder is set");
    assert.equal(await page.locator("#pathInput").inputValue(), emptyGame);
    assert.match(await text("#log"), /Grimtally Auto-Sync started/);
    // Where its files are, and the activity log's copy on disk.
    const logFile = path.join(dataDir, "grimtally-autosync.log");
    assert.equal(await text("#where"), `Data folder ${dataDir} · log file ${logFile}`);
    assert.match(fs.readFileSync(logFile, "utf8"), /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d info Grimtally Auto-Sync started/);
  });

  await test("Sync Now with no file found says that nothing was synced", async () => {
    const got = await toastAfter(() => page.click("#syncNow"),
      "Nothing to sync: no Grimtally SavedVariables file was found. Click \u201cBrowse for WoW Folder…\u201d to pick your folder.");
    assert.ok(!got.includes("Sync complete!"), got.join(" | "));
  });

  await test("a cancelled folder pick changes nothing and shows no toast", async () => {
    const before = (await toasts()).length;
    await page.click("#browse");
    await lastCall("/api/browse-folder");
    await until("the browse button", () => page.locator("#browse").isEnabled());
    await sleep(400);
    assert.deepEqual((await toasts()).slice(before), []);
    assert.equal(calls.filter((c) => c.path === "/api/config/wow-path").length, 0);
    assert.equal(await page.locator("#pathInput").inputValue(), emptyGame);
  });

  await test("a folder picker that cannot open says why and asks for the path to be typed", async () => {
    fs.writeFileSync(pickFile + ".fail", "");
    const want = "The folder picker could not open: exit status 1: (zenity:9): Gtk-WARNING **: cannot open display: :0. " +
      "Type the folder's path in the box below and click Save Path.";
    await toastAfter(() => page.click("#browse"), want);
    assert.equal(await text("#pathNote"), want);
    assert.equal(await page.evaluate(() => document.activeElement.id), "pathInput");
    await until("the browse button", () => page.locator("#browse").isEnabled());
    assert.equal(calls.filter((c) => c.path === "/api/config/wow-path").length, 0);
    fs.rmSync(pickFile + ".fail");
  });

  await test("browsing to the game folder saves it and reaches the watching state", async () => {
    fs.writeFileSync(pickFile, game);
    await toastAfter(() => page.click("#browse"), "Saved WoW path — scanning now…");
    assert.equal(await page.locator("#pathNote").isHidden(), true, "a good save clears the note");
    const saved = await lastCall("/api/config/wow-path");
    assert.equal(saved.body, JSON.stringify({ path: game }));
    assert.equal(saved.contentType, "application/json");
    assert.equal(await page.locator("#pathInput").inputValue(), game);
    // Watching with the file synced: the state also reads watching for a moment before the
    // file's first upload begins.
    await until("the watching state", async () => (await text("#heading")) === "✓ Watching WoW Forever · Auto-Sync Active" &&
      (await page.locator("#files .fstatus").allInnerTexts()).join() === "Synced" && (await text("#lastSync")) !== "Pending", 30000);
    assert.equal(await page.locator("#banner").getAttribute("class"), "banner watching");
    fs.rmSync(pickFile);
  });

  await test("stat cards, guild pills and file cards follow the status", async () => {
    const s = await status();
    const fmt = new Intl.NumberFormat();
    assert.equal(await text("#bgCount"), fmt.format(s.totalSyncedBgs));
    assert.equal(await text("#matchHint"), `${fmt.format(s.totalSyncedMatches)} match rows tracked`);
    assert.equal(await text("#lastSync"), "Just now");
    assert.notEqual(await text("#lastSyncHint"), "Waiting for first sync");
    assert.equal(await text("#guildCount"), String(s.guilds.length));
    assert.ok(s.guilds.length > 0, "the generated file has guilds");
    const pills = await page.locator("#guildPills .gpill").allInnerTexts();
    assert.equal(pills.length, s.guilds.length);
    s.guilds.forEach((g, i) => {
      const side = g.faction === "A" ? "Alliance" : g.faction === "H" ? "Horde" : "Unknown";
      assert.equal(pills[i], `<${g.name}> ${side} · ${fmt.format(g.uniqueBgs)} BGs · ${fmt.format(g.matches)} rows`);
    });
    const pillClasses = await page.locator("#guildPills .gpill").evaluateAll((els) => els.map((e) => e.className));
    assert.deepEqual(pillClasses, s.guilds.map((g) => (g.faction === "A" ? "gpill alliance" : g.faction === "H" ? "gpill horde" : "gpill")));
    const card = page.locator("#files .file");
    assert.equal(await card.count(), 1);
    const tags = await card.locator(".tag").allInnerTexts();
    assert.deepEqual(tags.slice(0, 2), ["Grimtally", "Account: DEMO"]);
    assert.match(tags[2], /^\d+(\.\d) KB$|^\d+\.\d\d MB$/);
    assert.equal(tags[3], "Synced");
    assert.equal(await card.locator(".fpath").innerText(), path.join(savedDir, "Grimtally.lua"));
    const friendly = s.files[0].guilds.map((g) => g.name).filter((n) => n && n !== "Unconfigured Guild");
    assert.equal(await card.locator(".fname").innerText(),
      friendly.length ? friendly.map((n) => `<${n}>`).join(", ") : "WoW Account DEMO");
    assert.equal(manifest.dbName, "GrimtallyDB");
    await page.screenshot({ path: path.join(here, "artifacts", "watching.png"), fullPage: true });
  });

  await test("Sync Now and Full Re-Sync", async () => {
    let got = await toastAfter(() => page.click("#syncNow"), "Sync complete!");
    assert.ok(got.includes("Checking for new battlegrounds…"), got.join(" | "));
    assert.equal((await lastCall("/api/sync-now")).body, JSON.stringify({ force: false }));
    got = await toastAfter(() => page.click("#fullSync"), "Sync complete!");
    assert.ok(got.includes("Running full re-sync…"), got.join(" | "));
    assert.equal((await lastCall("/api/sync-now")).body, JSON.stringify({ force: true }));
  });

  await test("the syncing state while an upload is slow", async () => {
    await standinControl("/_standin/script", [{ delayMs: 4000 }]);
    const before = (await toasts()).length;
    await page.click("#fullSync");
    await until("the syncing state", async () => (await page.locator("#banner").getAttribute("class")) === "banner syncing");
    assert.equal(await text("#heading"), "↻ Syncing battlegrounds to grimtally.gg…");
    assert.equal(await page.locator("#syncNow").isDisabled(), true);
    assert.equal(await page.locator("#fullSync").isDisabled(), true);
    assert.equal(await text("#files .fstatus"), "Syncing…");
    await until("the end of the sync", async () => (await toasts()).slice(before).includes("Sync complete!"), 30000);
    await until("the buttons", () => page.locator("#syncNow").isEnabled());
  });

  await test("a long upload shows which batch is on its way", async () => {
    // 1600 match rows of one guild go up in three batches of at most 750.
    const bigGame = path.join(work, "big", "_forever_");
    const bigSaved = path.join(bigGame, "WTF", "Account", "BIG", "SavedVariables");
    fs.mkdirSync(bigSaved, { recursive: true });
    let rows = "";
    for (let i = 0; i < 1600; i++) {
      rows += `      { ["owner"] = "Ana", ["bracket"] = 19, ["bg"] = "wsg", ["t"] = ${1700000000 + i} },\n`;
    }
    fs.writeFileSync(path.join(bigSaved, "Grimtally.lua"), `\nGrimtallyDB = {\n  ["homeGuild"] = "Big Guild",\n` +
      `  ["homeFaction"] = "Alliance",\n  ["records"] = {\n    ["Ana"] = {\n${rows}    },\n  },\n}\n`);
    await standinControl("/_standin/script", [{ delayMs: 2500 }, { delayMs: 2500 }, { delayMs: 2500 }]);
    const tags = new Set();
    const watch = setInterval(async () => {
      try { tags.add(await page.locator("#files .fstatus").first().innerText()); } catch {}
    }, 100);
    try {
      const r = await fetch(`${origin}/api/config/wow-path`, withToken(dataDir, { method: "POST", body: JSON.stringify({ path: bigGame }) }));
      assert.equal(r.status, 200);
      await until("the second batch", () => tags.has("Syncing… batch 2 of 3"), 20000);
      await until("the upload done", async () => (await status()).files.some((f) => f.status === "synced"), 20000);
    } finally {
      clearInterval(watch);
    }
    assert.ok(tags.has("Syncing… batch 1 of 3"), [...tags].join(" | "));
    assert.ok(!(await status()).files[0].batches, "no batch shown once it is done");
    const back = await fetch(`${origin}/api/config/wow-path`, withToken(dataDir, { method: "POST", body: JSON.stringify({ path: game }) }));
    assert.equal(back.status, 200);
    await until("the first game again", async () => {
      const s = await status();
      return s.files.length === 1 && s.files[0].path === path.join(savedDir, "Grimtally.lua") && s.files[0].status === "synced";
    }, 30000);
  });

  await test("the retrying state after a refused upload", async () => {
    await standinControl("/_standin/script", [{ status: 400, body: "refused for the test" }]);
    await toastAfter(() => page.click("#fullSync"), "Running full re-sync…");
    const err = await until("a sync error toast", async () =>
      (await toasts()).find((t) => t.startsWith("Sync error: ")), 20000);
    await until("the retrying state", async () => (await page.locator("#banner").getAttribute("class")) === "banner retrying");
    assert.equal(await text("#heading"), "!Temporary sync issue — retrying automatically");
    const s = await status();
    assert.equal(await text("#subline"), s.lastError);
    assert.equal(err, `Sync error: ${s.lastError}`);
    assert.equal(await text("#files .fstatus"), "Retrying");
    assert.equal(await text("#files .ferr"), s.files[0].lastError);
    // The next automatic try is counted down; the tag names the real interval.
    assert.match(await text("#retryLine"), /^Next automatic try in \d+s — Sync Now tries at once\.$/);
    assert.equal(await text("#pollTag"), "Auto-checks every 5s after /reload or logout");
    // The next forced pass succeeds and the page returns to watching.
    await toastAfter(() => page.click("#fullSync"), "Sync complete!");
    await until("the watching state", async () => (await page.locator("#banner").getAttribute("class")) === "banner watching");
  });

  await test("a refused key is its own state, says what to do, and a key entered on the page is tried at once", async () => {
    assert.equal(await page.locator("#keyHelp").isHidden(), true);
    await standinControl("/_standin/script", [{ status: 401, body: "invalid api key" }]);
    await toastAfter(() => page.click("#fullSync"), "Running full re-sync…");
    await until("the key note", () => page.locator("#keyHelp").isVisible(), 20000);
    assert.equal(await page.locator("#banner").getAttribute("class"), "banner key_refused");
    assert.equal(await text("#heading"), "!The sync service refused the API key");
    const refused = await status();
    assert.match(refused.lastError, /HTTP 401: invalid api key/);
    assert.equal(await text("#subline"), `The service answered: ${refused.lastError}. Nothing is uploaded until it takes the key; ` +
      "it is tried again every 5 minutes, and at once when a new key is saved.");
    assert.ok(refused.nextRetryAt - Date.now() / 1000 > 250, "the next automatic try waits five minutes");
    assert.equal(await page.locator("#retryLine").isHidden(), true, "no countdown");
    assert.equal(await text("#keyHelp"), "Paste the API key from your Grimtally account under Grimtally API key below and click Save Key: " +
      `it is kept in ${path.join(dataDir, "config.json")} and tried at once.`);
    // New records meet the same refusal; a key entered on the page is then tried at once with
    // them, without a restart, and is never shown back.
    await standinControl("/_standin/script", [{ status: 401, body: "invalid api key" }]);
    execFileSync("python3", [path.join(sourceDir, "bench/gen_savedvariables.py"), "--small", "--seed", "6",
      "--out", path.join(savedDir, "Grimtally.lua"), "--manifest", path.join(work, "manifest6.json")]);
    const before = (await toasts()).length;
    await page.click("#syncNow");
    await until("the new records refused", async () =>
      (await toasts()).slice(before).some((t) => t.startsWith("Sync error: ") && t.includes("401")), 20000);
    const key = "gt-test-key-0000abcd";
    await page.fill("#keyInput", key);
    await toastAfter(() => page.click("#saveKey"), "Saved the API key — it is used from the next upload.");
    await until("the key tried", async () => {
      const seen = await (await fetch(`${apiUrl}/_standin/requests`)).json();
      return seen.at(-1).authorization === `Bearer ${key}` && seen.at(-1).status === 200;
    }, 20000);
    await until("the note gone", () => page.locator("#keyHelp").isHidden());
    await until("the key's end shown", async () => (await text("#keyState")) === "An API key ending in …abcd is set.");
    assert.equal(await page.locator("#keyInput").inputValue(), "");
    assert.ok(!(await page.content()).includes(key));
    assert.ok(!JSON.stringify(await status()).includes(key));
    assert.equal(JSON.parse(fs.readFileSync(path.join(dataDir, "config.json"), "utf8")).apiKey, key);
    await toastAfter(() => page.click("#removeKey"), "Removed the API key.");
    await until("no key", async () => (await text("#keyState")) === "No API key is set: uploads are sent without one.");
  });

  await test("the auto-start switch", async () => {
    const entry = path.join(xdg, "autostart", "grimtally-autosync.desktop");
    await toastAfter(() => page.click("label.switch"), "Enabled: starts silently on login!");
    assert.equal((await lastCall("/api/autostart")).body, JSON.stringify({ enabled: true }));
    assert.ok(fs.existsSync(entry));
    await until("Enabled", async () => (await text("#autoValue")) === "Enabled");
    assert.equal(await page.locator("#autoStart").isChecked(), true);
    await toastAfter(() => page.click("label.switch"), "Disabled login auto-start.");
    assert.equal((await lastCall("/api/autostart")).body, JSON.stringify({ enabled: false }));
    assert.ok(!fs.existsSync(entry));
    await until("Off", async () => (await text("#autoValue")) === "Off");
  });

  await test("the desktop notices switch, kept in config.json", async () => {
    const config = () => JSON.parse(fs.readFileSync(path.join(dataDir, "config.json"), "utf8"));
    const notices = "label.switch:has(#notices)";
    assert.equal(await page.locator("#notices").isChecked(), true);
    await toastAfter(() => page.click(notices), "Desktop notices off.");
    assert.equal((await lastCall("/api/notices")).body, JSON.stringify({ enabled: false }));
    assert.equal(config().desktopNotices, false);
    assert.equal((await status()).desktopNotices, false);
    await until("shown off", async () => !(await page.locator("#notices").isChecked()));
    await toastAfter(() => page.click(notices), "Desktop notices on.");
    assert.equal((await lastCall("/api/notices")).body, JSON.stringify({ enabled: true }));
    assert.equal(config().desktopNotices, undefined, "on is the default, not written");
    await until("shown on", () => page.locator("#notices").isChecked());
  });

  await test("typing is not overwritten by polling; Save Path and Reset Auto", async () => {
    const input = page.locator("#pathInput");
    await input.fill("  /games/typed by hand  ");
    await sleep(5600);
    assert.equal(await input.inputValue(), "  /games/typed by hand  ");
    // Nothing is there: saved as asked, and said so at once.
    const nothing = "Nothing was found at /games/typed by hand: it does not exist. The path is saved anyway; " +
      "check its spelling, or pick the folder with \u201cBrowse for WoW Folder…\u201d.";
    // The file watched now would stop syncing: the page asks first.
    await page.click("#savePath");
    await until("the question", () => page.locator("#pathConfirm").isVisible());
    assert.deepEqual(await page.locator("#pathConfirmList li").allInnerTexts(), [`Account DEMO — ${path.join(savedDir, "Grimtally.lua")}`]);
    await toastAfter(() => page.click("#pathConfirmSave"), nothing);
    assert.equal(await text("#pathNote"), nothing);
    assert.equal((await lastCall("/api/config/wow-path")).body, JSON.stringify({ path: "/games/typed by hand" }));
    assert.equal((await status()).customWowPath, "/games/typed by hand");
    await until("Reset Auto", () => page.locator("#resetPath").isVisible());
    await toastAfter(() => page.click("#resetPath"), "Reset to automatic discovery.");
    assert.equal((await lastCall("/api/config/wow-path")).body, JSON.stringify({ path: "" }));
    assert.equal(await input.inputValue(), "");
    await until("Reset Auto hidden", () => page.locator("#resetPath").isHidden());
    assert.equal((await status()).customWowPath, "");
  });

  await test("a status reply older than Reset Auto does not bring the old path back", async () => {
    const input = page.locator("#pathInput");
    await input.fill(game);
    await toastAfter(() => page.click("#savePath"), "Saved WoW path — scanning now…");
    await until("the saved path shown", async () => (await status()).customWowPath === game);
    // Hold the next poll's reply, fetched while the old path is still set, until Reset is done.
    let release;
    const gate = new Promise((r) => (release = r));
    let taken = false;
    let held = null;
    let delivered = false;
    await page.route("**/api/status", async (route) => {
      if (taken) return route.continue();
      taken = true;
      held = await route.fetch();
      await gate;
      await route.fulfill({ response: held });
      delivered = true;
    });
    try {
      await until("a held status reply", () => held !== null);
      assert.equal((await held.json()).customWowPath, game);
      await page.click("#resetPath");
      await until("the question", () => page.locator("#pathConfirm").isVisible());
      await toastAfter(() => page.click("#pathConfirmSave"), "Reset to automatic discovery.");
      await until("Reset Auto hidden", () => page.locator("#resetPath").isHidden());
      release();
      await until("the held reply delivered", () => delivered);
      await sleep(300);
      assert.equal(await input.inputValue(), "");
      assert.equal(await page.locator("#resetPath").isHidden(), true);
    } finally {
      release();
      await page.unroute("**/api/status");
    }
  });

  await test("rendering rules on crafted snapshots", async () => {
    const now = Math.floor(Date.now() / 1000);
    const base = {
      version: "1.0.0", os: "linux", state: "watching", statusText: "Watching WoW Forever · Auto-Sync Active",
      apiUrl: "https://grimtally.gg", customWowPath: "", autoStartEnabled: false, autoStartSupported: true,
      files: [], guilds: [], lastSyncAt: 0, lastSyncSummary: "", totalSyncedBgs: 0, totalSyncedMatches: 0, log: [],
    };
    const fixture = await browser.newPage();
    // The page's clock stands still, so relative times at their boundaries are exact.
    await fixture.addInitScript((t) => { Date.now = () => t * 1000; }, now);
    let snapshot = base;
    await fixture.route("**/api/status", (route) => route.fulfill({ json: snapshot }));
    const show = async (s) => {
      snapshot = { ...base, ...s };
      await fixture.goto(`${origin}/`);
      await until("a rendering", async () => (await fixture.locator("#heading").innerText()) !== "Starting Grimtally Auto-Sync…");
    };
    const t = (sel) => fixture.locator(sel).innerText();

    const cases = [
      { s: { state: "retrying", statusText: "Temporary sync issue — retrying automatically", lastError: "HTTP 500" },
        heading: "!Temporary sync issue — retrying automatically", subline: "HTTP 500", look: "retrying" },
      { s: { state: "needs_path", statusText: "Point", lastError: "boom" }, heading: "⚠ Point",
        subline: "WoW Forever was not found in default folders. Click \"Browse for WoW Folder…\" below and select your _forever_ folder.",
        look: "needs_path" },
      { s: { state: "", statusText: "" }, heading: "✓ Watching WoW Forever", look: "watching",
        subline: "Play battlegrounds as normal — new results upload automatically on /reload or logout." },
      { s: { state: "mystery", statusText: "Odd" }, heading: "!Odd", look: "watching" },
      { s: { state: "syncing", statusText: "Busy" }, heading: "↻ Busy", look: "syncing" },
      { s: { lastSyncSummary: "Synced Emberhollow.LUA (3 matches)", guilds: [
          { name: "Unconfigured Guild", faction: "A", matches: 1, uniqueBgs: 1 },
          { name: "Iron Vow", faction: "H", matches: 2, uniqueBgs: 1 },
          { name: "B", faction: "A", matches: 1, uniqueBgs: 1 }, { name: "C", faction: "", matches: 1, uniqueBgs: 1 },
          { name: "D", faction: "", matches: 1, uniqueBgs: 1 }] },
        heading: "✓ Watching WoW Forever · Auto-Sync Active", look: "watching",
        subline: "Watching <Iron Vow>, <B>, <C> — new battlegrounds upload automatically on /reload or logout.",
        guildHint: "<Unconfigured Guild>, <Iron Vow> +3 more" },
      { s: { lastSyncSummary: "Synced <X>: +1 matches" }, subline: "Synced <X>: +1 matches", look: "watching" },
    ];
    for (const c of cases) {
      await show(c.s);
      if (c.heading) assert.equal(await t("#heading"), c.heading, JSON.stringify(c.s));
      if (c.subline) assert.equal(await t("#subline"), c.subline, JSON.stringify(c.s));
      assert.equal(await fixture.locator("#banner").getAttribute("class"), `banner ${c.look}`);
      if (c.guildHint) assert.equal(await t("#guildHint"), c.guildHint);
      assert.equal(await fixture.locator("#syncNow").isDisabled(), c.s.state === "syncing");
    }

    // Relative times, sizes, titles, tags and escaping.
    const evil = '<img src=x onerror="window.__pwned=1">&"';
    await show({
      lastSyncAt: now + 5, totalSyncedBgs: 1234567, totalSyncedMatches: 9876, os: "windows",
      autoStartEnabled: true, autoStartSupported: false, customWowPath: "/games/custom",
      guilds: [{ name: "Unconfigured Guild", faction: "A", matches: 3, uniqueBgs: 2 }],
      files: [
        { path: "/a/Grimtally.lua", fileName: "Grimtally.lua", account: "ACC", dbName: "GrimtallyDB", sizeBytes: 1536,
          status: "waiting_save", guilds: [{ name: "Unconfigured Guild" }] },
        { path: "/b/Emberhollow.lua", fileName: "Emberhollow.lua", account: "B", dbName: "", sizeBytes: 1048576,
          status: "pending", guilds: null },
        { path: evil, fileName: "x.lua", account: evil, dbName: "EmberhollowDB", sizeBytes: 1023, status: "error",
          lastError: evil, guilds: [{ name: evil }] },
        { path: "/d", fileName: "d.lua", account: "D", dbName: "", sizeBytes: -5, status: "whatever", guilds: [] },
      ],
      log: [
        { ts: now, level: "ok", message: "fine" }, { ts: 0, level: "warn", message: "careful" },
        { ts: now, level: "error", message: evil }, { ts: now, level: "info", message: "plain" },
      ],
    });
    assert.equal(await t("#lastSync"), "Just now");
    assert.equal(await t("#bgCount"), new Intl.NumberFormat().format(1234567));
    assert.equal(await t("#matchHint"), `${new Intl.NumberFormat().format(9876)} match rows tracked`);
    assert.equal(await t("#guildCount"), "1");
    assert.equal(await t("#guildHint"), "<Unconfigured Guild>");
    assert.equal(await t("#autoValue"), "Enabled");
    assert.equal(await t("#autoHint"), "Windows Startup (zero window)");
    assert.equal(await fixture.locator("#autoStart").isDisabled(), true);
    assert.equal(await fixture.locator("#pathInput").inputValue(), "/games/custom");
    assert.equal(await fixture.locator("#resetPath").isVisible(), true);
    assert.equal(await t("#guildPills .gpill"), "<Unconfigured Guild> Alliance · 2 BGs · 3 rows");
    const cards = fixture.locator("#files .file");
    const rows = [];
    for (let i = 0; i < 4; i++) {
      rows.push({ title: await cards.nth(i).locator(".fname").innerText(), tags: await cards.nth(i).locator(".tag").allInnerTexts() });
    }
    assert.deepEqual(rows, [
      { title: "WoW Account ACC", tags: ["Grimtally", "Account: ACC", "1.5 KB", "Waiting for WoW save…"] },
      { title: "WoW Account B", tags: ["Legacy Addon", "Account: B", "1.00 MB", "Pending"] },
      { title: `<${evil}>`, tags: ["Legacy Addon", `Account: ${evil}`, "1023 B", "Retrying"] },
      { title: "WoW Account D", tags: ["Account: D", "0 B", "Synced"] },
    ]);
    assert.equal(await cards.nth(2).locator(".fpath").innerText(), evil);
    assert.equal(await cards.nth(2).locator(".ferr").innerText(), evil);
    const logRows = await fixture.locator("#log .logrow").evaluateAll((els) =>
      els.map((e) => [e.className, e.querySelector(".ts").textContent, e.querySelector(".msg").textContent]));
    const clock = (ts) => { const d = new Date(ts * 1000); return [d.getHours(), d.getMinutes(), d.getSeconds()].map((x) => String(x).padStart(2, "0")).join(":"); };
    assert.deepEqual(logRows, [
      ["logrow ok", clock(now), "fine"], ["logrow warn", "", "careful"],
      ["logrow error", clock(now), evil], ["logrow", clock(now), "plain"],
    ]);
    assert.equal(await fixture.locator("img[src=x]").count(), 0, "status text never becomes markup");
    assert.equal(await fixture.evaluate(() => window.__pwned), undefined);

    // A damaged file is an error row that says so and where; a save in progress shows where
    // the reader stopped, under the waiting text.
    const damagedText = "This file looks damaged: root GrimtallyDB table not closed at line 10, column 4. It has stayed the same " +
      "for two minutes, so WoW is not writing it; it is read again once WoW saves it anew (/reload or logout).";
    await show({ files: [
      { path: "/g/A/Grimtally.lua", fileName: "Grimtally.lua", account: "A", dbName: "", sizeBytes: 2048, status: "error",
        lastError: damagedText, fault: "root GrimtallyDB table not closed at line 10, column 4", damaged: true, guilds: null },
      { path: "/g/B/Grimtally.lua", fileName: "Grimtally.lua", account: "B", dbName: "", sizeBytes: 2048, status: "waiting_save",
        lastError: "Waiting for WoW to finish writing SavedVariables…", fault: "unclosed string at line 3, column 9", guilds: null },
    ] });
    const damagedCard = fixture.locator("#files .file").nth(0);
    assert.equal(await damagedCard.locator(".fstatus").innerText(), "Damaged");
    assert.equal(await damagedCard.locator(".fstatus").getAttribute("class"), "tag fstatus red");
    assert.equal(await damagedCard.locator(".ferr").innerText(), damagedText);
    assert.equal(await damagedCard.locator(".ffault").count(), 0, "the fault is in the error text already");
    const waitingCard = fixture.locator("#files .file").nth(1);
    assert.equal(await waitingCard.locator(".fstatus").innerText(), "Waiting for WoW save…");
    assert.equal(await waitingCard.locator(".ffault").innerText(), "The reader stopped at: unclosed string at line 3, column 9");

    // Without a custom path the empty box names this platform's folders, as searched.
    // The places inside one Wine prefix share its line.
    await show({ state: "needs_path", os: "linux", searchedFolders: ["~/Games/World of Warcraft/_forever_",
      "~/.wine/drive_c/Program Files/World of Warcraft/_forever_", "~/.wine/drive_c/Games/World of Warcraft/_forever_", evil] });
    assert.equal(await t("#subline"),
      "WoW Forever was not found in default folders. Click \"Browse for WoW Folder…\" below and select your _forever_ folder.");
    assert.match(await t("#files .empty p"), /^The Linux \(Wine, Lutris, Heroic, Bottles, PlayOnLinux and Steam\) WoW Forever locations were checked/);
    await fixture.click("#files .empty summary");
    assert.deepEqual(await fixture.locator("#files .empty li").allInnerTexts(),
      ["~/Games/World of Warcraft/_forever_", "~/.wine, a Wine prefix: drive_c/Program Files/World of Warcraft/_forever_, " +
        "drive_c/Games/World of Warcraft/_forever_", evil]);
    // A custom path names what was searched below it too; a folder this user may not read says so.
    await show({ state: "needs_path", customWowPath: "/g/pick", searchedFolders: ["/g/pick", "/g/pick/SavedVariables"] });
    await fixture.click("#files .empty summary");
    assert.deepEqual(await fixture.locator("#files .empty li").allInnerTexts(), ["/g/pick", "/g/pick/SavedVariables"]);
    await show({ state: "no_permission", statusText: "No permission to read your WoW folder", customWowPath: "/g/pick",
      stateDetail: "Grimtally AutoSync has no permission to read /g/pick/WTF: give your user read access.", deniedFolders: ["/g/pick/WTF"] });
    assert.equal(await t("#files .empty h4"), "No permission to read your WoW folder");
    assert.equal(await t("#files .empty p"), "Grimtally AutoSync has no permission to read /g/pick/WTF: give your user read access.");
    assert.equal(await t("#subline"), "Grimtally AutoSync has no permission to read /g/pick/WTF: give your user read access.");
    await show({ state: "no_permission", statusText: "No permission to read a SavedVariables file", stateDetail: "d",
      files: [{ path: "/g/Grimtally.lua", fileName: "Grimtally.lua", account: "A", status: "error", noPermission: true,
        lastError: "no permission", guilds: null }] });
    assert.equal(await t("#files .fstatus"), "No permission");
    await show({ state: "needs_path", os: "windows", searchedFolders: ["C:\\Program Files\\World of Warcraft\\_forever_"] });
    assert.match(await t("#files .empty p"), /^The Windows WoW Forever locations were checked/);

    // The countdown to the next automatic try, and the interval from the status.
    await show({ state: "retrying", statusText: "Temporary sync issue — retrying automatically", lastError: "x",
      nextRetryAt: now + 75, pollIntervalSec: 12 });
    assert.equal(await t("#retryLine"), "Next automatic try in 1m 15s — Sync Now tries at once.");
    assert.equal(await t("#pollTag"), "Auto-checks every 12s after /reload or logout");
    await show({ state: "retrying", statusText: "T", lastError: "x", nextRetryAt: now + 9 });
    assert.equal(await t("#retryLine"), "Next automatic try in 9s — Sync Now tries at once.");
    await show({ state: "watching", nextRetryAt: now + 9 });
    assert.equal(await fixture.locator("#retryLine").isHidden(), true);
    await show({ files: [{ path: "/g", fileName: "Grimtally.lua", account: "A", status: "syncing", batch: 3, batches: 12, guilds: [] }] });
    assert.equal(await t("#files .fstatus"), "Syncing… batch 3 of 12");

    // What config.json held that could not be used is shown as a warning, escaped.
    assert.equal(await fixture.locator("#configWarning").isHidden(), true);
    await show({ configWarnings: ["/d/config.json is not valid JSON (parse error at line 4); using the default settings", evil] });
    assert.equal(await fixture.locator("#configWarning").isVisible(), true);
    assert.deepEqual(await fixture.locator("#configWarningLines p").allInnerTexts(),
      ["/d/config.json is not valid JSON (parse error at line 4); using the default settings", evil]);
    assert.equal(await fixture.locator("#configWarning h4").innerText(), "config.json could not be used as written");
    await show({});
    assert.equal(await fixture.locator("#configWarning").isHidden(), true);

    // A state file that could not be saved is shown with its reason until a save works.
    assert.equal(await fixture.locator("#saveWarning").isHidden(), true);
    await show({ stateSaveError: "Could not save /d/state.json: no space left on device. " + evil });
    assert.equal(await fixture.locator("#saveWarning").isVisible(), true);
    assert.equal(await t("#saveWarningText"), "Could not save /d/state.json: no space left on device. " + evil);
    await show({});
    assert.equal(await fixture.locator("#saveWarning").isHidden(), true);

    // Times in the past, and an empty log.
    for (const [ago, want] of [[9, "Just now"], [10, "10s ago"], [59, "59s ago"], [60, "1m ago"], [3599, "59m ago"],
      [3600, "1h ago"], [86399, "23h ago"], [86400, "1d ago"], [86400 * 3 + 5, "3d ago"]]) {
      await show({ lastSyncAt: now - ago });
      assert.equal(await t("#lastSync"), want, `${ago}s`);
    }
    assert.deepEqual(await fixture.locator("#log .logrow span").allTextContents(), ["--:--:--", "No sync events yet."]);
    // Sync Now's toast says what the pass did, from the status after the reply.
    await fixture.route("**/api/sync-now", (route) => route.fulfill({ json: { ok: true } }));
    await fixture.addInitScript(() => {
      window.__toasts = [];
      document.addEventListener("DOMContentLoaded", () => {
        const el = document.getElementById("toast");
        new MutationObserver(() => { if (el.textContent) window.__toasts.push(el.textContent); })
          .observe(el, { childList: true, characterData: true, subtree: true });
      });
    });
    const row = (fileName, status, lastError) => ({ path: "/g/" + fileName, fileName, account: "A", dbName: "GrimtallyDB",
      sizeBytes: 10, status, lastError, guilds: [] });
    const outcomes = [
      [[], "Nothing to sync: no Grimtally SavedVariables file was found. Click \u201cBrowse for WoW Folder…\u201d to pick your folder."],
      [[row("Grimtally.lua", "waiting_save", "Waiting for WoW to finish writing SavedVariables…")],
        "Nothing synced yet: WoW is still writing Grimtally.lua. It syncs once the save is done."],
      [[row("Grimtally.lua", "error", "No Grimtally SavedVariables table found in file.")],
        "Nothing synced: Grimtally.lua: No Grimtally SavedVariables table found in file."],
      [[row("Grimtally.lua", "synced"), row("Emberhollow.lua", "waiting_save")],
        "Synced, except: Emberhollow.lua is still being written by WoW"],
      [[row("Grimtally.lua", "synced")], "Sync complete!"],
    ];
    for (const [files, want] of outcomes) {
      await show({ files, state: files.length ? "watching" : "needs_path" });
      await fixture.click("#syncNow");
      await until(`the toast ${want}`, async () => (await fixture.evaluate(() => window.__toasts)).includes(want));
    }
    await fixture.close();
  });

  // A page of its own that renders whatever snapshot the test sets, with its clock stopped.
  async function craftedPage(options = {}) {
    const now = Math.floor(Date.now() / 1000);
    const base = {
      version: "1.0.0", os: "linux", state: "watching", statusText: "Watching WoW Forever · Auto-Sync Active",
      apiUrl: "https://grimtally.gg", customWowPath: "", autoStartEnabled: false, autoStartSupported: true,
      files: [], guilds: [], lastSyncAt: 0, lastSyncSummary: "", totalSyncedBgs: 0, totalSyncedMatches: 0, log: [],
    };
    const p = await browser.newPage();
    if (options.viewport) await p.setViewportSize(options.viewport);
    await p.addInitScript((t) => {
      Date.now = () => t * 1000;
      window.__toasts = [];
      document.addEventListener("DOMContentLoaded", () => {
        const el = document.getElementById("toast");
        new MutationObserver(() => { if (el.textContent) window.__toasts.push(el.textContent); })
          .observe(el, { childList: true, characterData: true, subtree: true });
      });
    }, now);
    const state = { snapshot: base, posts: [] };
    await p.route("**/api/status", (route) => route.fulfill({ json: state.snapshot }));
    const show = async (snap, { reload = true } = {}) => {
      state.snapshot = { ...base, ...snap };
      if (reload) {
        await p.goto(`${origin}/`);
        await until("a rendering", async () => (await p.locator("#headingText").innerText()) !== "Starting Grimtally Auto-Sync…");
      }
    };
    return { p, now, state, show, t: (sel) => p.locator(sel).innerText(), toasts: () => p.evaluate(() => window.__toasts.slice()) };
  }

  await test("layout and access: spacing, narrow screens, contrast, names, announcements, motion", async () => {
    for (const width of [1100, 400]) {
      const { p, show } = await craftedPage({ viewport: { width, height: 900 } });
      await show({ files: [{ path: "/home/player/Games/battlenet/drive_c/Program Files (x86)/World of Warcraft/_forever_/WTF/Account/LONGACCOUNTNAME12345/SavedVariables/Grimtally.lua",
        fileName: "Grimtally.lua", account: "LONGACCOUNTNAME12345", dbName: "GrimtallyDB", sizeBytes: 123456, status: "synced", guilds: [] }],
        log: [{ ts: 1, level: "info", message: "x".repeat(300) }], pollIntervalSec: 5 });
      const m = await p.evaluate(() => {
        const r = (sel) => document.querySelector(sel).getBoundingClientRect();
        return { gap: r("#banner").top - r("header.top").bottom, scroll: document.documentElement.scrollWidth,
          client: document.documentElement.clientWidth, input: r("#pathInput").width, panel: r(".pathrow").width };
      });
      assert.ok(m.gap >= 16, `${width} px: the banner stands clear of the header (${m.gap} px)`);
      assert.ok(m.scroll <= m.client, `${width} px: nothing overflows (${m.scroll} > ${m.client})`);
      // Wide, the buttons stand beside the box; narrow, the box has a row of its own.
      assert.ok(m.input >= Math.min(600, m.panel * 0.9), `${width} px: the path box is ${m.input} of ${m.panel} px`);
      if (width === 400) await p.screenshot({ path: path.join(here, "artifacts", "narrow-400.png"), fullPage: true });
      await p.close();
    }

    const { p, show, t } = await craftedPage();
    await show({ log: [{ ts: 1700000000, level: "info", message: "plain" }] });
    // Log times against the log's own background: at least 4.5:1.
    const ratio = await p.evaluate(() => {
      const rgb = (c) => c.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number);
      const lum = ([r, g, b]) => [r, g, b].map((v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; })
        .reduce((sum, v, i) => sum + v * [0.2126, 0.7152, 0.0722][i], 0);
      const fg = lum(rgb(getComputedStyle(document.querySelector("#log .ts")).color));
      const bg = lum(rgb(getComputedStyle(document.querySelector("#log")).backgroundColor));
      return (Math.max(fg, bg) + 0.05) / (Math.min(fg, bg) + 0.05);
    });
    assert.ok(ratio >= 4.5, `log time contrast ${ratio.toFixed(2)}:1`);
    // Text boxes have names of their own, not only a placeholder.
    assert.equal(await p.getByRole("textbox", { name: "Custom WoW path" }).count(), 1);
    assert.equal(await p.getByLabel("API key", { exact: true }).count(), 1);
    // A prefix without a space of its own keeps the status's text, set apart by the style.
    await show({ state: "retrying", statusText: "Temporary sync issue — retrying automatically", lastError: "HTTP 503" });
    assert.equal(await t("#heading"), "!Temporary sync issue — retrying automatically");
    assert.notEqual(await p.locator("#headingPrefix").evaluate((e) => getComputedStyle(e).marginRight), "0px");
    // State changes reach screen readers once each, not at every poll.
    assert.equal(await p.locator("#announce").getAttribute("aria-live"), "polite");
    assert.equal(await t("#announce"), "!Temporary sync issue — retrying automatically. HTTP 503");
    const mutations = await p.evaluate(() => new Promise((resolve) => {
      let n = 0;
      new MutationObserver(() => n++).observe(document.getElementById("announce"), { childList: true, characterData: true, subtree: true });
      setTimeout(() => resolve(n), 5600);
    }));
    assert.equal(mutations, 0, "two polls of the same state are not announced again");
    await show({ state: "watching" }, { reload: false });
    await until("the new state announced", async () => (await t("#announce")).startsWith("✓ Watching WoW Forever · Auto-Sync Active. "));
    // The pulse stops for those who ask for less motion.
    const pulse = () => p.locator("#banner .dot").evaluate((e) => getComputedStyle(e).animationName);
    assert.equal(await pulse(), "pulse");
    await p.emulateMedia({ reducedMotion: "reduce" });
    assert.equal(await pulse(), "none");
    await p.close();
  });

  await test("states that need the user, the key box, per-file last sync and a path that stops accounts", async () => {
    const { p, now, show, t, toasts } = await craftedPage();
    const keyRefused = { state: "key_refused", statusText: "The sync service refused the API key", lastError: "HTTP 401: invalid api key",
      stateDetail: "The service answered HTTP 401: invalid api key.", keyRefused: true, nextRetryAt: now + 300,
      configFile: "/d/config.json", apiKeySet: true, apiKeyEnd: "7a9c",
      files: [{ path: "/g/A/Grimtally.lua", fileName: "Grimtally.lua", account: "A", status: "error", lastSyncAt: now - 120, guilds: [] },
        { path: "/g/B/Grimtally.lua", fileName: "Grimtally.lua", account: "B", status: "pending", lastSyncAt: 0, guilds: [] }] };
    await show(keyRefused);
    assert.equal(await p.locator("#banner").getAttribute("class"), "banner key_refused");
    assert.equal(await t("#heading"), "!The sync service refused the API key");
    assert.equal(await t("#subline"), "The service answered HTTP 401: invalid api key.");
    assert.equal(await t("#keyHelp"), "Paste the API key from your Grimtally account under Grimtally API key below and click Save Key: " +
      "it is kept in /d/config.json and tried at once.");
    assert.equal(await p.locator("#retryLine").isHidden(), true, "no countdown that cannot succeed");
    assert.equal(await t("#keyState"), "An API key ending in …7a9c is set.");
    assert.equal(await p.locator("#removeKey").isVisible(), true);
    const synced = await p.locator("#files .fsync").allInnerTexts();
    assert.deepEqual(synced, [`Last synced: 2m ago (${new Date((now - 120) * 1000).toLocaleString()})`, "Not synced yet"]);

    for (const [state, look] of [["no_permission", "no_permission"], ["file_problem", "file_problem"]]) {
      await show({ state, statusText: "Words of " + state, stateDetail: "Detail of " + state, lastError: "hidden by the detail",
        files: keyRefused.files });
      assert.equal(await p.locator("#banner").getAttribute("class"), `banner ${look}`);
      assert.equal(await t("#heading"), "!Words of " + state);
      assert.equal(await t("#subline"), "Detail of " + state);
      assert.equal(await p.locator("#keyHelp").isHidden(), true);
    }
    await show({ apiKeySet: true });
    assert.equal(await t("#keyState"), "An API key is set.");
    await show({});
    assert.equal(await t("#keyState"), "No API key is set: uploads are sent without one.");
    assert.equal(await p.locator("#removeKey").isHidden(), true);

    // The key box sends the key once and never shows it back.
    const sent = [];
    await p.route("**/api/config/**", (route) => {
      const u = new URL(route.request().url());
      sent.push({ path: u.pathname, body: route.request().postData() });
      if (u.pathname === "/api/config/wow-path/check") {
        return route.fulfill({ json: { found: 0, ok: true, stopping: [{ account: "Main", path: "/home/p/.wine/x/Grimtally.lua" },
          { account: "<b>", path: "/g/<b>/Grimtally.lua" }] } });
      }
      return route.fulfill({ json: { ok: true } });
    });
    await p.fill("#keyInput", "  secret-key-1234  ");
    await p.click("#saveKey");
    await until("the key saved", async () => (await toasts()).includes("Saved the API key — it is used from the next upload."));
    assert.deepEqual(sent.at(-1), { path: "/api/config/api-key", body: JSON.stringify({ key: "secret-key-1234" }) });
    assert.equal(await p.locator("#keyInput").inputValue(), "");
    assert.ok(!(await p.content()).includes("secret-key-1234"));

    // A path that would stop syncing files found now asks first, and Cancel sends nothing.
    await p.fill("#pathInput", "/games/other");
    await p.click("#savePath");
    await until("the question", () => p.locator("#pathConfirm").isVisible());
    assert.equal(await t("#pathConfirmTitle"), "Saving this path stops syncing 2 files found now:");
    assert.deepEqual(await p.locator("#pathConfirmList li").allInnerTexts(),
      ["Account Main — /home/p/.wine/x/Grimtally.lua", "Account <b> — /g/<b>/Grimtally.lua"]);
    await p.click("#pathConfirmCancel");
    assert.equal(await p.locator("#pathConfirm").isHidden(), true);
    assert.equal(sent.filter((c) => c.path === "/api/config/wow-path").length, 0);
    await p.click("#savePath");
    await until("the question again", () => p.locator("#pathConfirm").isVisible());
    await p.click("#pathConfirmSave");
    await until("the path saved", async () => sent.some((c) => c.path === "/api/config/wow-path"));
    assert.equal(sent.filter((c) => c.path === "/api/config/wow-path").at(-1).body, JSON.stringify({ path: "/games/other" }));
    assert.equal(await p.locator("#pathConfirm").isHidden(), true);
    await p.close();
  });

  await test("a page without the access token is refused and says how to get it", async () => {
    // The cookie is the 127.0.0.1 page's: the same page under "localhost" has none.
    const bare = await browser.newPage();
    try {
      const refused = [];
      bare.on("response", (r) => { if (new URL(r.url()).pathname === "/api/status") refused.push(r.status()); });
      await bare.goto(`http://localhost:${port}/`);
      await until("the no-access state", async () => (await bare.locator("#heading").innerText()) ===
        "✕ This page has no access to Grimtally AutoSync");
      assert.equal(await bare.locator("#subline").innerText(),
        "Start Grimtally AutoSync again from your applications menu, or run grimtally-autosync: it opens this page with the access it needs.");
      assert.ok(refused.length > 0 && refused.every((s) => s === 403), refused.join(","));
      assert.equal(await bare.locator("#syncNow").isDisabled(), true);
    } finally {
      await bare.close();
    }
  });

  await test("forms on another site cannot drive the companion", async () => {
    const before = await status();
    // The classic forged requests: a text/plain form whose body reads as JSON, a plain form
    // and a bare POST, each submitted into a frame of its own as soon as the page loads.
    const forged = `<!doctype html><body>
<iframe name="a"></iframe><iframe name="b"></iframe><iframe name="c"></iframe>
<form method="POST" enctype="text/plain" target="a" action="${origin}/api/config/wow-path">
<input name='{"path":"/forged","x":"' value='"}'></form>
<form method="POST" target="b" action="${origin}/api/autostart"><input name="enabled" value="true"></form>
<form method="POST" target="c" action="${origin}/api/quit"></form>
<script>for (const f of document.forms) f.submit();</script></body>`;
    const site = http.createServer((req, res) => {
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
      res.end(forged);
    });
    const sitePort = await freePort();
    await new Promise((resolve) => site.listen(sitePort, "127.0.0.1", resolve));
    const other = await browser.newPage();
    const answers = {};
    other.on("response", (r) => {
      const u = new URL(r.url());
      if (u.port === String(port)) answers[u.pathname] = r.status();
    });
    try {
      await other.goto(`http://localhost:${sitePort}/`);
      await until("the three answers", () => Object.keys(answers).length === 3);
      assert.deepEqual(answers, { "/api/config/wow-path": 403, "/api/autostart": 403, "/api/quit": 403 });
      await sleep(400); // a Quit would have begun by now
      assert.ok((await fetch(`${origin}/api/ping`)).ok, "still running");
      const after = await status();
      assert.equal(after.customWowPath, before.customWowPath);
      assert.equal(after.autoStartEnabled, before.autoStartEnabled);
    } finally {
      await other.close();
      site.close();
    }
  });

  await test("a companion that died is shown as disconnected, and the page recovers when it is back", async () => {
    // A second companion of its own, so the main one keeps running for the tests after this.
    const otherData = path.join(work, "other-data");
    fs.mkdirSync(otherData, { recursive: true });
    fs.writeFileSync(path.join(otherData, "config.json"), JSON.stringify({ apiUrl, customWowPath: emptyGame }));
    const otherPort = await freePort();
    const otherOrigin = `http://127.0.0.1:${otherPort}`;
    const otherOpened = path.join(work, "other-opened");
    const startOther = async () => {
      const child = startChild(bin, [`--port=${otherPort}`],
        { GRIMTALLY_DATA_DIR: otherData, PATH: `${stubDir}:${process.env.PATH}`, STUB_OPENED: otherOpened });
      await until("the other companion", async () => (await fetch(`${otherOrigin}/api/ping`)).ok);
      return child;
    };
    const other = await startOther();
    const p2 = await browser.newPage();
    try {
      await p2.goto(await openedAddress(otherOpened));
      await until("the needs_path state", async () => (await p2.locator("#banner").getAttribute("class")) === "banner needs_path");
      other.kill("SIGKILL");
      await other.exited;
      // Two failed polls, 2.5 s apart, and the page says so.
      const killedAt = Date.now();
      await until("the disconnected state", async () => (await p2.locator("#banner").getAttribute("class")) === "banner disconnected", 15000);
      assert.ok(Date.now() - killedAt < 9000, "seen within a few polls");
      assert.equal(await p2.locator("#heading").innerText(), "✕ Grimtally AutoSync is not running");
      assert.equal(await p2.locator("#subline").innerText(),
        "This page cannot reach the companion. Start Grimtally AutoSync again from your applications menu, or run grimtally-autosync; the page reconnects by itself.");
      assert.equal(await p2.locator("#syncNow").isDisabled(), true);
      assert.equal(await p2.locator("#fullSync").isDisabled(), true);

      const again = await startOther();
      await until("the page back on its own", async () => (await p2.locator("#banner").getAttribute("class")) === "banner needs_path", 15000);
      assert.equal(await p2.locator("#syncNow").isEnabled(), true);
      again.kill("SIGTERM");
      await again.exited;
    } finally {
      await p2.close();
    }
  });

  await test("Quit asks first, then stops the companion", async () => {
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    const dialogs = [];
    page.once("dialog", (d) => {
      dialogs.push(d.message());
      d.dismiss();
    });
    await page.click("#quit");
    await until("the dismissed dialog", () => dialogs.length === 1);
    await sleep(300);
    assert.equal(calls.filter((c) => c.path === "/api/quit").length, 0, "a dismissed dialog sends nothing");

    page.once("dialog", (d) => {
      dialogs.push(d.message());
      d.accept();
    });
    await page.click("#quit");
    await until("the stopped notice", async () => (await page.locator("body").innerText()).includes("Grimtally Auto-Sync Stopped"));
    assert.equal(dialogs[1], "Stop Grimtally Auto-Sync? You can re-open it anytime from Applications or Start Menu.");
    assert.equal(await page.locator(".stopped h1").innerText(), "Grimtally Auto-Sync Stopped");
    assert.equal(await page.locator(".stopped p").innerText(), "You can close this tab now.");
    const q = await lastCall("/api/quit");
    assert.equal(q.method, "POST");
    const end = await Promise.race([service.exited, sleep(8000).then(() => null)]);
    assert.deepEqual(end, { code: 0, signal: null }, service.err);
    assert.ok(!fs.existsSync(path.join(dataDir, "active_port")));
    assert.equal(service.err, "", "the service writes nothing to standard error");
    // The stopped page keeps no timer that reaches for what it no longer has.
    await sleep(3000);
    assert.deepEqual(errors, []);
    assert.equal(service.out, "");
  });
} finally {
  await browser.close().catch(() => {});
  for (const c of children) if (c.exitCode === null) c.kill("SIGKILL");
  fs.rmSync(work, { recursive: true, force: true });
}
