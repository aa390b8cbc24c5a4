#!/usr/bin/env node
// Drives the local preview as an author uses it: the built tool serves a copy
// of the sample repository with the web application from the local artifact
// server, headless Chromium shows it, and edits on disk must reload every
// open tab within two seconds.
//
//   node browser_test.js [BUILD_DIR] [OUTPUT_DIR]
//
// BUILD_DIR defaults to the repository's build folder; screenshots go to
// OUTPUT_DIR (default BUILD_DIR/browser-test), which is emptied first.
"use strict";

const { chromium } = require("playwright-core");
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");

const repoRoot = path.resolve(__dirname, "..", "..");
const buildDir = path.resolve(process.argv[2] || path.join(repoRoot, "build"));
const outDir = path.resolve(process.argv[3] || path.join(buildDir, "browser-test"));
const chromiumPath = process.env.CHROMIUM || "/usr/bin/chromium";
const reloadLimitMs = 2000;
const overallLimitMs = 180000;

const toolPath = path.join(buildDir, "cmd", "previews", "previews");
const serverPath = path.join(buildDir, "testdata", "artifact_server");
const artifactsDir = path.join(buildDir, "testdata", "artifacts");

let passed = 0;
let failed = 0;
const children = [];
const cleanups = [];

function log(text) {
  process.stdout.write(`[browser] ${text}\n`);
}

function check(name, ok, detail) {
  if (ok) {
    passed++;
    log(`ok   ${name}${detail ? ` (${detail})` : ""}`);
  } else {
    failed++;
    log(`FAIL ${name}${detail ? `: ${detail}` : ""}`);
  }
  return ok;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(what, limitMs, probe) {
  const end = Date.now() + limitMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out after ${limitMs} ms waiting for ${what}`);
    await sleep(50);
  }
}

async function httpOK(url) {
  try {
    const res = await fetch(url, { signal: AbortSignal.timeout(1000) });
    await res.arrayBuffer();
    return res.ok;
  } catch {
    return false;
  }
}

// A child process whose output is kept and whose lines can be waited for.
function start(name, file, args, env) {
  const child = spawn(file, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  const proc = { name, child, output: "", exited: null };
  const take = (chunk) => {
    // The console writer may colour when it thinks it has a terminal.
    proc.output += chunk.toString().replace(/\x1b\[[0-9;]*m/g, "");
  };
  child.stdout.on("data", take);
  child.stderr.on("data", take);
  proc.done = new Promise((resolve) => {
    child.on("exit", (code, signal) => {
      proc.exited = { code, signal };
      resolve(proc.exited);
    });
  });
  children.push(proc);
  return proc;
}

async function stop(proc, signal, limitMs) {
  if (proc.exited) return proc.exited;
  proc.child.kill(signal);
  const timer = sleep(limitMs).then(() => null);
  const result = await Promise.race([proc.done, timer]);
  if (result) return result;
  proc.child.kill("SIGKILL");
  return proc.done;
}

// The number of open reload streams that the tool last logged.
function activeSessions(tool) {
  const re = /(?:Client added|Removed client)\. (\d+) active browser sessions/g;
  let last = 0;
  for (const m of tool.output.matchAll(re)) last = Number(m[1]);
  return last;
}

function setTitle(file, title) {
  const text = fs.readFileSync(file, "utf8");
  const next = text.replace(/^title: .*$/m, `title: ${title}`);
  if (next === text) throw new Error(`no title line in ${file}`);
  fs.writeFileSync(file, next);
}

async function shot(page, name) {
  const file = path.join(outDir, name);
  await page.screenshot({ path: file, fullPage: true });
  log(`screenshot ${file}`);
}

// Marks the document so that a reload (a new document) can be told apart
// from the old one being changed in place.
async function mark(page) {
  await page.evaluate(() => {
    window.__previewsMark = true;
  });
}

async function reloadedWithTitle(page, title) {
  return page
    .evaluate(
      (t) => window.__previewsMark !== true && document.getElementById("title")?.textContent === t,
      title,
    )
    .catch(() => false);
}

async function main() {
  for (const f of [toolPath, serverPath, chromiumPath]) {
    if (!fs.existsSync(f)) throw new Error(`missing ${f}: build the tool and the artifact server first`);
  }
  fs.rmSync(outDir, { recursive: true, force: true });
  fs.mkdirSync(outDir, { recursive: true });
  log(`screenshots go to ${outDir}`);

  const work = fs.mkdtempSync(path.join(os.tmpdir(), "previews-browser-"));
  cleanups.push(() => fs.rmSync(work, { recursive: true, force: true }));
  const repo = path.join(work, "repo");
  fs.cpSync(path.join(repoRoot, "testdata", "sample"), repo, { recursive: true });
  // The tool's own temporary folders and its cache go here, away from others'.
  const tmp = path.join(work, "tmp");
  fs.mkdirSync(tmp);
  const profile = path.join(work, "profile");
  const env = { ...process.env, TMPDIR: tmp, NO_COLOR: "1" };
  for (const k of ["http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"]) {
    delete env[k];
  }

  const serverPort = await freePort();
  const server = start("artifact server", serverPath, ["-root", artifactsDir, "-port", String(serverPort)], env);
  await waitFor("the artifact server", 10000, () => httpOK(`http://127.0.0.1:${serverPort}/v2/manifest.json`));

  const port = await freePort();
  const tool = start(
    "tool",
    toolPath,
    ["-input", repo, "-port", String(port), "-download-url", `http://127.0.0.1:${serverPort}`],
    env,
  );
  await waitFor("the tool to serve", 30000, async () => {
    if (tool.exited) throw new Error(`the tool ended early (${JSON.stringify(tool.exited)}):\n${tool.output}`);
    return tool.output.includes(`Visit http://localhost:${port}`) && httpOK(`http://127.0.0.1:${port}/`);
  });
  check("tool serves the preview", true, `port ${port}`);

  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
      "--disable-quic",
    ],
    viewport: { width: 1100, height: 700 },
  });
  cleanups.unshift(() => context.close());
  const url = `http://localhost:${port}/`;

  // Step 1: the navigation and a page are shown.
  const tab1 = context.pages()[0] || (await context.newPage());
  await tab1.goto(url);
  await tab1.waitForSelector("nav a", { timeout: 10000 });
  const links = await tab1.$$eval("nav a", (as) => as.map((a) => a.textContent));
  check("navigation is shown", links.includes("Getting started") && links.includes("Set up"), links.join(", "));
  await tab1.click("nav a >> text=Getting started");
  await tab1.waitForFunction(() => document.getElementById("title").textContent === "Getting started");
  const body = await tab1.textContent("#page");
  check("page is shown", body.includes("Read `static/notes.txt`"), "Getting started");
  await shot(tab1, "1-before-edit.png");
  await waitFor("one reload stream", 5000, () => activeSessions(tool) === 1);

  // Step 2: an edit of the page's title reloads the tab.
  const pageFile = path.join(repo, "content", "getting-started", "index.md");
  await mark(tab1);
  const title1 = "Getting started, edited once";
  const t1 = Date.now();
  setTitle(pageFile, title1);
  try {
    await waitFor("the tab to reload", reloadLimitMs, () => reloadedWithTitle(tab1, title1));
    check("tab reloads with the new title", true, `${Date.now() - t1} ms`);
  } catch (e) {
    check("tab reloads with the new title", false, e.message);
  }
  await shot(tab1, "2-after-first-edit.png");

  // Step 3: a second tab; one more edit reloads both.
  const tab2 = await context.newPage();
  await tab2.goto(tab1.url());
  await tab2.waitForFunction((t) => document.getElementById("title").textContent === t, title1);
  await waitFor("two reload streams", 5000, () => activeSessions(tool) === 2);
  await shot(tab2, "3-second-tab.png");
  await mark(tab1);
  await mark(tab2);
  const title2 = "Getting started, edited twice";
  const t2 = Date.now();
  setTitle(pageFile, title2);
  const results = await Promise.all(
    [tab1, tab2].map((tab) =>
      waitFor("the tab to reload", reloadLimitMs, () => reloadedWithTitle(tab, title2)).then(
        () => Date.now() - t2,
        (e) => e,
      ),
    ),
  );
  results.forEach((r, i) =>
    check(`tab ${i + 1} of 2 reloads with the new title`, typeof r === "number", typeof r === "number" ? `${r} ms` : r.message),
  );
  await shot(tab1, "4-tab1-after-second-edit.png");
  await shot(tab2, "5-tab2-after-second-edit.png");

  // The nav shows the new title too (it comes from the rebuilt manifest).
  const navAfter = await tab1.$$eval("nav a", (as) => as.map((a) => a.textContent));
  check("navigation shows the new title", navAfter.includes(title2), navAfter.join(", "));

  await context.close();
  cleanups.shift();

  // An interrupt ends the tool with status 0 and leaves no temporary folder.
  // A rebuild that the edits may still have started is let finish first: an
  // interrupt during a build is the fault tests' subject, not this one's.
  let seen = -1;
  let since = Date.now();
  await waitFor("the tool to be idle", 15000, async () => {
    if (tool.output.length !== seen) {
      seen = tool.output.length;
      since = Date.now();
    }
    return Date.now() - since > 1000;
  });
  const status = await stop(tool, "SIGINT", 10000);
  check("tool ends with status 0 after an interrupt", status.code === 0, JSON.stringify(status));
  const left = fs.readdirSync(tmp).filter((n) => n !== "__qvl_preview_cli_cache__");
  check("no temporary folder is left behind", left.length === 0, left.join(", "));
  await stop(server, "SIGTERM", 5000);
}

async function finish(code) {
  for (const c of cleanups) {
    try {
      await c();
    } catch {
      // best effort
    }
  }
  for (const p of children) {
    if (!p.exited) p.child.kill("SIGKILL");
  }
  if (failed) {
    for (const p of children) log(`--- output of the ${p.name} ---\n${p.output}`);
  }
  process.stdout.write(`browser: ${passed} passed, ${failed} failed\n`);
  process.exit(code || (failed ? 1 : 0));
}

const overall = setTimeout(() => {
  log(`FAIL the test did not finish within ${overallLimitMs} ms`);
  failed++;
  finish(1);
}, overallLimitMs);

main()
  .then(() => {
    clearTimeout(overall);
    return finish(0);
  })
  .catch((e) => {
    clearTimeout(overall);
    failed++;
    log(`FAIL ${e.stack || e}`);
    return finish(1);
  });
