// The account page in a real browser: the system's chromium, driven by
// playwright-core, against a running krvserv on loopback.
//
//   node account_page.test.mjs <krvserv binary> <artifacts dir>
//
// Checks the token shown at start and "Gerar novo", the nickname rule
// (nothing sent), a registration whose stored verifier is the SHA-256 of
// the token's text, a duplicate nickname, the absence of console errors and
// policy violations, and the layout at desktop and phone widths. Saves a
// screenshot of each width in the artifacts directory.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createHash } from "node:crypto";
import dgram from "node:dgram";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";

import { chromium } from "playwright-core";

const [binaryArg, artifactsDir] = process.argv.slice(2);
if (!binaryArg || !artifactsDir) {
  console.error("usage: node account_page.test.mjs <krvserv binary> <artifacts dir>");
  process.exit(2);
}

const binary = path.resolve(binaryArg);

const kMessages = {
  newToken: "Novo token gerado. Guarde-o antes de criar a conta.",
  badNickname: "Use de 3 a 24 letras, números, ponto, hífen ou sublinhado.",
  created: "Conta criada. O token permanece somente neste navegador; guarde-o agora.",
  taken: "apelido já cadastrado",
};
const kDesktop = { width: 1280, height: 900 };
const kPhone = { width: 390, height: 844 };

let server = null;
// Console errors of the page, kept here so that a failure can show them.
const consoleErrors = [];
const workDir = fs.mkdtempSync(path.join(os.tmpdir(), "krv-browser-"));

// Never hang: past this the processes are stopped and the test fails.
const watchdog = setTimeout(() => {
  console.error("FAIL: browser test timed out");
  if (server && server.exitCode === null) server.kill("SIGKILL");
  process.exit(1);
}, 150_000);

function findOnPath(name) {
  for (const dir of (process.env.PATH || "").split(":")) {
    const candidate = path.join(dir || ".", name);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      if (fs.statSync(candidate).isFile()) return candidate;
    } catch {
      // not here
    }
  }
  return null;
}

function freeTcpPort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once("error", reject);
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

function freeUdpPort() {
  return new Promise((resolve, reject) => {
    const probe = dgram.createSocket("udp4");
    probe.once("error", reject);
    probe.bind(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// Starts krvserv in the scratch directory, where no page file exists, so
// the built-in page is served. Resolves once its HTTP start line is logged.
async function startServer(httpPort, udpPort, accountsFile) {
  const child = spawn(
    binary,
    ["--bind", "127.0.0.1", "--port", String(udpPort), "--http-port", String(httpPort),
      "--accounts-file", accountsFile],
    { cwd: workDir, stdio: ["ignore", "ignore", "pipe"] },
  );
  let log = "";
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`krvserv did not start:\n${log}`)), 10_000);
    child.stderr.on("data", (chunk) => {
      log += chunk;
      if (log.includes("[krvserv] HTTP http://")) {
        clearTimeout(timer);
        resolve();
      }
    });
    child.once("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`krvserv exited with ${code}:\n${log}`));
    });
    child.once("error", (error) => {
      clearTimeout(timer);
      reject(error);
    });
  });
  child.removeAllListeners("exit");
  return child;
}

async function stopServer(child) {
  if (child.exitCode !== null || child.signalCode !== null) return child.exitCode;
  const exited = new Promise((resolve) => child.once("exit", (code) => resolve(code)));
  child.kill("SIGTERM");
  const timer = setTimeout(() => child.kill("SIGKILL"), 5_000);
  const code = await exited;
  clearTimeout(timer);
  return code;
}

async function messageText(page) {
  return (await page.locator("#form-message").textContent()) ?? "";
}

async function waitForMessage(page, text) {
  await page.waitForFunction(
    (expected) => document.getElementById("form-message").textContent === expected,
    text,
    { timeout: 10_000 },
  );
}

// Number of grid columns of each collapsing grid, and the footer direction.
async function layoutAt(page, viewport) {
  await page.setViewportSize(viewport);
  return page.evaluate(() => {
    const columns = (selector) =>
      getComputedStyle(document.querySelector(selector)).gridTemplateColumns.split(" ").length;
    return {
      features: columns(".features"),
      account: columns(".account-section"),
      privacy: columns(".privacy-grid"),
      footer: getComputedStyle(document.querySelector("footer")).flexDirection,
    };
  });
}

async function main() {
  const chromiumPath = findOnPath("chromium");
  assert.ok(chromiumPath, "chromium not found on PATH (scripts/deps.sh --with-browser installs it)");
  fs.mkdirSync(artifactsDir, { recursive: true });

  const httpPort = await freeTcpPort();
  const udpPort = await freeUdpPort();
  const accountsFile = path.join(workDir, "accounts.json");
  server = await startServer(httpPort, udpPort, accountsFile);
  const origin = `http://127.0.0.1:${httpPort}`;

  const context = await chromium.launchPersistentContext(path.join(workDir, "profile"), {
    executablePath: chromiumPath,
    headless: true,
    viewport: kDesktop,
    args: [
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
    ],
  });
  try {
    const page = context.pages()[0] ?? (await context.newPage());

    // Everything the page reports, and every request it makes.
    let expectConflict = false;
    page.on("console", (message) => {
      if (message.type() !== "error") return;
      const where = message.location().url;
      // The browser logs every failed load itself. Two are expected: the
      // favicon it asks for on its own (the service has none), and the 409
      // of the duplicate registration below.
      const text = message.text();
      if (where === `${origin}/favicon.ico` && text.includes("status of 404 (Not Found)")) return;
      if (where === `${origin}/api/accounts` && text.includes("status of 409") &&
          expectConflict) {
        expectConflict = false;
        return;
      }
      consoleErrors.push(`${text} @ ${where}`);
    });
    page.on("pageerror", (error) => consoleErrors.push(`page error: ${error.message}`));
    const requests = [];
    page.on("request", (request) =>
      requests.push({ method: request.method(), url: request.url(), body: request.postData() }));
    await page.addInitScript(() => {
      window.__policyViolations = [];
      document.addEventListener("securitypolicyviolation", (event) => {
        window.__policyViolations.push(`${event.violatedDirective} ${event.blockedURI}`);
      });
    });

    const response = await page.goto(`${origin}/`, { waitUntil: "load" });
    assert.equal(response.status(), 200);
    await page.waitForFunction(() => /^[0-9a-f]{32}$/.test(document.getElementById("token").value),
      null, { timeout: 10_000 });
    assert.equal(await page.title(), "Brasswind Vale — Servidor Independente");
    // The style sheet applied under the page's policy.
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor),
      "rgb(9, 13, 18)");

    // "Gerar novo" makes another token.
    const firstToken = await page.inputValue("#token");
    await page.click("#generate-token");
    await waitForMessage(page, kMessages.newToken);
    const token = await page.inputValue("#token");
    assert.match(token, /^[0-9a-f]{32}$/);
    assert.notEqual(token, firstToken);
    assert.equal(await page.getAttribute("#form-message", "class"), "form-message");

    // A nickname of two letters is refused by the page; nothing is sent.
    await page.fill("#apelido", "ab");
    await page.click("#create-account");
    await waitForMessage(page, kMessages.badNickname);
    assert.equal(await page.getAttribute("#form-message", "class"), "form-message error");
    assert.deepEqual(requests.filter((r) => r.url.endsWith("/api/accounts")), []);
    // The field's own pattern compiles in this browser and says the same.
    assert.equal(await page.evaluate(() => document.getElementById("apelido").validity.patternMismatch),
      true);

    // A valid nickname registers; the file keeps the SHA-256 of the token text.
    await page.fill("#apelido", "Jogador_1");
    await page.click("#create-account");
    await waitForMessage(page, kMessages.created);
    assert.equal(await page.getAttribute("#form-message", "class"), "form-message success");
    const verifier = createHash("sha256").update(token, "utf8").digest("hex");
    const stored = JSON.parse(fs.readFileSync(accountsFile, "utf8"));
    assert.equal(stored.length, 1);
    assert.equal(stored[0].apelido, "jogador_1");
    assert.equal(stored[0].verifier_hash, verifier);
    const posts = requests.filter((r) => r.url === `${origin}/api/accounts`);
    assert.equal(posts.length, 1);
    assert.equal(posts[0].method, "POST");
    assert.equal(posts[0].body, JSON.stringify({ apelido: "Jogador_1", verifier }));
    assert.ok(await page.isEnabled("#create-account"));

    // The same nickname again: the server's message.
    expectConflict = true;
    await page.click("#create-account");
    await waitForMessage(page, kMessages.taken);
    assert.equal(await page.getAttribute("#form-message", "class"), "form-message error");

    // The token never travelled: not in any address, nor in any body.
    for (const request of requests) {
      assert.ok(!request.url.includes(token), `token in ${request.url}`);
      assert.ok(!(request.body ?? "").includes(token), `token in the body to ${request.url}`);
      assert.ok(request.url.startsWith(`${origin}/`), `request off the origin: ${request.url}`);
    }

    // Layout: three columns of features and two of the account and privacy
    // grids on a desktop, all one column at 800px or less.
    assert.deepEqual(await layoutAt(page, kDesktop),
      { features: 3, account: 2, privacy: 2, footer: "row" });
    assert.deepEqual(await layoutAt(page, { width: 801, height: 900 }),
      { features: 3, account: 2, privacy: 2, footer: "row" });
    assert.deepEqual(await layoutAt(page, { width: 800, height: 900 }),
      { features: 1, account: 1, privacy: 1, footer: "column" });

    await page.setViewportSize(kDesktop);
    await page.screenshot({ path: path.join(artifactsDir, "account-page-desktop.png"), fullPage: true });
    assert.deepEqual(await layoutAt(page, kPhone),
      { features: 1, account: 1, privacy: 1, footer: "column" });
    await page.screenshot({ path: path.join(artifactsDir, "account-page-phone.png"), fullPage: true });
    // Nothing on a phone is wider than the screen.
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth));

    assert.deepEqual(consoleErrors, []);
    assert.deepEqual(await page.evaluate(() => window.__policyViolations), []);
  } finally {
    await context.close();
  }

  const status = await stopServer(server);
  assert.equal(status, 0, "krvserv did not exit cleanly");
  console.log(`PASS: account page (screenshots in ${artifactsDir})`);
}

try {
  await main();
} catch (error) {
  console.error("FAIL:", error);
  if (consoleErrors.length) console.error("console errors:", consoleErrors);
  process.exitCode = 1;
} finally {
  if (server) await stopServer(server);
  fs.rmSync(workDir, { recursive: true, force: true });
  clearTimeout(watchdog);
}
