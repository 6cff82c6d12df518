// The console's live channel and object browser in Debian's Chromium: the
// dashboard moving with the metrics events, the log (administrators only,
// lines with markup shown as text), the object browser's tools (uploads of
// files (at most four at once) and a folder, paging, sorting, search, versions and a version's
// download link and removal, metadata (markup shown as text), delete, zips
// in a folder and at the top, multipart uploads, the policy
// editor, emptying, the versioning switch), buckets made and removed, an
// ordinary user's console (no log, no switch, no control its policy
// denies), and a password changed elsewhere signing the
// open console out through the reconnect. Any dialog, console error or
// page error fails the run.
//
// Usage: node console_live.mjs <fixture JSON file>; prints a JSON line of
// what Python checks afterwards (the saved zip, the downloaded version).
import { readFileSync } from "node:fs";
import { expect, launch, rpcCall, watch } from "./console_page.mjs";

const fx = JSON.parse(readFileSync(process.argv[2], "utf8"));
const problems = [];
const out = {};
const wait = { timeout: 20000 };
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
// Where the run is, for the report of a step that never ends.
let step = "start";
const at = (name) => {
  step = name;
  console.error(`step: ${name}`);
};
setTimeout(() => {
  console.error(`stuck at: ${step}\n${problems.join("\n")}`);
  process.exit(2);
}, 300000).unref();

const rpc = (token, method, params = {}) => rpcCall(fx.endpoint, token, method, params);

async function signIn(page, user, password) {
  await page.goto(`${fx.endpoint}/vorerero/#/user/login`);
  await page.fill('input[name="username"]', user);
  await page.fill('input[name="password"]', password);
  await page.click('button[type="submit"]');
  await page.locator("table.buckets").waitFor(wait);
}

const go = (page, hash) => page.evaluate((h) => (location.hash = h), hash);
const folder = (bucket, prefix = "") => `#/browse/${encodeURIComponent(bucket)}/${encodeURIComponent(prefix)}`;
const names = (page) => page.locator("table.objects td.name").allTextContents();
const row = (page, name) => page.locator("table.objects tbody tr").filter({
  has: page.locator("td.name", { hasText: new RegExp(`^${name.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}$`) }),
});
const button = (scope, name) => scope.getByRole("button", { name, exact: true });

async function openFolder(page, bucket, prefix, expected) {
  await go(page, folder(bucket, prefix));
  if (expected) await row(page, expected).waitFor(wait);
  else await page.getByText("This folder is empty.").waitFor(wait);
}

async function until(what, check, timeout = 20000) {
  const end = Date.now() + timeout;
  for (;;) {
    const got = await check();
    if (got) return got;
    if (Date.now() > end) throw new Error(`timed out: ${what}`);
    await pause(100);
  }
}

const browser = await launch();
try {
  const admin = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  watch(admin, problems, "admin");
  // Every live channel the page opens, with the first text it sent.
  const sockets = [];
  admin.on("websocket", (ws) => {
    const s = { ws, first: null };
    ws.on("framesent", (f) => s.first ??= String(f.payload));
    sockets.push(s);
  });
  const openSockets = () => sockets.filter((s) => !s.ws.isClosed());
  await signIn(admin, fx.admin.user, fx.admin.password);
  const adminToken = await admin.evaluate(() => localStorage.getItem("token"));
  const B = fx.bucket;

  at("dashboard");
  // Dashboard: the samples count grows with each METRICS_UPDATE.
  await go(admin, "#/dashboard");
  const samples = admin.locator("[data-samples]");
  const count = async () => Number(await samples.getAttribute("data-samples"));
  await until("two metrics reports", async () => (await count()) >= 2);
  const seen = await count();
  await until("a further metrics report", async () => (await count()) > seen);
  const uptime = await admin.locator(".tiles div", { hasText: "Uptime" }).locator("dd").textContent();
  expect(uptime !== "–", "no uptime on the dashboard");
  expect((await admin.locator(".chart path.line").count()) > 0, "the charts draw no line");
  await admin.screenshot({ path: `${fx.shots}/dashboard.png`, fullPage: true });

  at("logs");
  // Logs: a log line carrying markup (the server logs the unknown bucket's
  // name) is shown as text.
  await go(admin, "#/logs");
  await admin.locator("ol.log-lines").waitFor(wait);
  await rpc(adminToken, "CreateSync", { bucket: fx.hostile, targetRegion: "none" }).catch(() => {});
  const hostileLine = admin.locator("ol.log-lines li", { hasText: fx.hostile });
  await hostileLine.first().waitFor(wait);
  expect((await admin.locator("main img").count()) === 0, "a log line became markup");
  await admin.screenshot({ path: `${fx.shots}/logs.png` });

  at("buckets");
  // Buckets: one made in the first region and removed again.
  await go(admin, "#/browse");
  await button(admin, "Create bucket").click();
  await admin.fill('input[name="bucketName"]', fx.made);
  await admin.locator('select[name="region"] option').first().waitFor({ state: "attached", ...wait });
  await button(admin.locator("form.create-bucket"), "Create").click();
  const madeRow = admin.locator("table.buckets tr").filter({ hasText: fx.made });
  await madeRow.waitFor(wait);
  await admin.screenshot({ path: `${fx.shots}/bucket-create.png` });
  await admin.getByLabel(`Select ${fx.made}`).check();
  await button(admin.locator(".toolbar"), "Remove").click();
  await button(admin.locator(".confirm"), "Remove").click();
  await madeRow.waitFor({ state: "detached", ...wait });

  at("paging");
  // Paging: 105 keys come in pages of 100.
  await openFolder(admin, B, "many/", "k000");
  expect((await names(admin)).length === 100, "the first page is not 100 entries");
  await button(admin, "Show more").click();
  await row(admin, "k104").waitFor(wait);
  expect((await names(admin)).length === 105, "the second page did not add the rest");
  expect((await button(admin, "Show more").count()) === 0, "more pages after the last");

  at("sorting");
  // Sorting: folders first, names without regard to case, sizes both ways;
  // the search narrows the listing.
  await openFolder(admin, B, "sorted/", "A-big");
  // The listing is drawn after the click's turn; each order is waited for.
  const order = (what, ...want) =>
    until(what, () => names(admin).then((got) => JSON.stringify(got) === JSON.stringify(want)), 5000).catch(
      async (e) => {
        throw new Error(`${e.message}: ${await names(admin)}`);
      },
    );
  await order("by name", "zfolder/", "A-big", "b-small", "c-mid");
  await button(admin, "Size").click();
  await order("by size", "zfolder/", "b-small", "c-mid", "A-big");
  await button(admin, "Size ↑").click();
  await order("by size, descending", "zfolder/", "A-big", "c-mid", "b-small");
  await admin.fill('input[aria-label="Search objects"]', "B-");
  await order("searched", "b-small");
  await admin.screenshot({ path: `${fx.shots}/objects-sorted.png` });

  at("uploads");
  // Uploads: two files, then a folder with and without its top folder.
  await openFolder(admin, B, "incoming/");
  await button(admin, "Upload").click();
  const panel = admin.locator("aside.panel");
  // At most four at once: the uploads are held at the server's door, and
  // the fifth starts only when one of the four has ended.
  const held = [];
  let letThrough = false;
  const uploads = "**/vorerero/upload/**";
  await admin.route(uploads, (route) => (letThrough ? route.continue() : held.push(route)));
  await panel.locator('input[name="files"]').setInputFiles(fx.burst);
  await until("four uploads on their way", async () => held.length === 4);
  await pause(1000);
  expect(held.length === 4, `${held.length} uploads at once`);
  await held[0].continue();
  await until("a fifth upload once one ended", async () => held.length === 5);
  letThrough = true;
  for (const route of held.slice(1)) await route.continue();
  await until("the burst uploaded", async () => (await panel.locator(".uploads li.done").count()) === fx.burst.length);
  await admin.unroute(uploads);
  await panel.locator('input[name="files"]').setInputFiles(fx.files);
  await until("the files uploaded", async () => (await panel.locator(".uploads li.done").count()) === fx.files.length);
  await panel.locator(".summary").waitFor(wait);
  expect((await panel.locator(".summary").textContent()) === `${fx.files.length} uploaded.`, "upload summary");
  await panel.locator('input[name="folder"]').setInputFiles(fx.folder);
  await panel.locator(".uploads li.done", { hasText: "top/sub/y.txt" }).waitFor(wait);
  await until("the folder uploaded", async () => (await panel.locator(".uploads li.done").count()) === 2);
  await panel.getByLabel("Keep the folder's own name").uncheck();
  await panel.locator('input[name="folder"]').setInputFiles(fx.folder);
  await panel.locator(".uploads li", { hasText: /^sub\/y\.txt/ }).waitFor(wait);
  await until("the flat folder uploaded", async () => (await panel.locator(".uploads li.done").count()) === 2);
  await row(admin, "top/").waitFor(wait);
  await row(admin, "sub/").waitFor(wait);
  await admin.screenshot({ path: `${fx.shots}/upload.png` });
  await panel.getByLabel("Close").click();

  at("upload names");
  // Names with "#", "?", "%", spaces and non-ASCII letters, into a folder
  // named "..": the key is the folder and the name as they stand (Python
  // reads them back), not what the browser makes of a path.
  await openFolder(admin, B, fx.dotsFolder);
  await button(admin, "Upload").click();
  await panel.locator('input[name="files"]').setInputFiles(fx.awkward);
  await until("the awkward names uploaded", async () => (await panel.locator(".uploads li.done").count()) === fx.awkward.length);
  for (const name of fx.awkwardNames) await row(admin, name).waitFor(wait);

  at("upload failure");
  // A refused upload is shown as failed with the server's text, beside one
  // that went through.
  const failing = "**/vorerero/upload/**";
  const problemsBefore = problems.length;
  await admin.route(failing, (route) =>
    route.request().url().includes(encodeURIComponent(fx.refusedName))
      ? route.fulfill({ status: 403, contentType: "text/plain", body: "Refused by the test." })
      : route.continue());
  await panel.locator('input[name="files"]').setInputFiles(fx.refusedPair);
  await panel.locator(".summary", { hasText: "1 of 2 uploads failed." }).waitFor(wait);
  await panel.locator(".uploads li.failed", { hasText: "failed: Refused by the test." }).waitFor(wait);
  expect((await panel.locator(".uploads li.done").count()) === 1, "the upload beside the refused one");
  await admin.unroute(failing);
  // Chromium reports the refusal it was made to receive; that one is expected.
  const refusal = "admin: console error: Failed to load resource: the server responded with a status of 403 (Forbidden)";
  problems.splice(0, problems.length, ...problems.filter((p, i) => i < problemsBefore || p !== refusal));

  at("upload cancel");
  // Held at the server's door, the batch outlives its panel (closed and
  // opened again, it shows the batch), then is cancelled.
  const holding = [];
  await admin.route(uploads, (route) => holding.push(route));
  await panel.locator('input[name="files"]').setInputFiles(fx.cancelled);
  await until("uploads on their way", async () => holding.length >= 1);
  await panel.getByLabel("Close").click();
  await button(admin, "Upload").click();
  await panel.locator(".uploads li.sending").first().waitFor(wait);
  await button(panel, "Cancel uploads").click();
  await panel.locator(".summary", { hasText: /^Cancelled: 0 of / }).waitFor(wait);
  expect((await panel.locator(".uploads li.cancelled").count()) === fx.cancelled.length, "uploads not cancelled");
  await admin.unroute(uploads);

  at("upload ends elsewhere");
  // An upload that ends after the user has moved to another folder, whose
  // listing is still on its way: that listing is the one shown.
  let heldUpload = null;
  await admin.route(uploads, (route) => (heldUpload = route));
  await panel.locator('input[name="files"]').setInputFiles(fx.late);
  await until("the late upload on its way", async () => heldUpload !== null);
  let heldListing = null;
  const listings = "**/vorerero/webrpc";
  await admin.route(listings, (route) => {
    const body = JSON.parse(route.request().postData() ?? "{}");
    if (body.method === "Web.ListObjects" && body.params?.prefix === "sorted/") heldListing = route;
    else route.continue();
  });
  await go(admin, folder(B, "sorted/"));
  await until("the held listing", async () => heldListing !== null);
  await heldUpload.continue();
  await panel.locator(".summary", { hasText: "1 uploaded." }).waitFor(wait);
  await heldListing.continue();
  await row(admin, "A-big").waitFor(wait);
  await admin.unroute(listings);
  await admin.unroute(uploads);
  await panel.getByLabel("Close").click();

  at("versions");
  // Versions: the older version's download link, opened in a new window.
  await openFolder(admin, fx.versions, "", "ver.txt");
  await button(row(admin, "ver.txt"), "Versions").click();
  const versions = admin.locator("table.versions tbody tr");
  await until("two versions", async () => (await versions.count()) === 2);
  const older = versions.filter({ hasNotText: "latest" });
  // The link opens in a window of its own; the download it starts is the
  // opener's.
  const [, versionFile] = await Promise.all([
    admin.waitForEvent("popup", wait),
    admin.waitForEvent("download", wait),
    button(older, "Download").click(),
  ]);
  out.versionPath = `${fx.downloads}/version.txt`;
  await versionFile.saveAs(out.versionPath);
  out.versionName = versionFile.suggestedFilename();
  await admin.screenshot({ path: `${fx.shots}/versions.png` });
  // The older version removed for good.
  await button(older, "Remove").click();
  await button(admin.locator(".confirm"), "Remove version").click();
  await until("one version left", async () => (await versions.count()) === 1);
  expect((await versions.first().textContent()).includes("latest"), "the latest version went");
  await admin.locator("aside.panel").getByLabel("Close").click();

  at("metadata");
  // Metadata: a value changed and a key added.
  await openFolder(admin, B, "", "meta.txt");
  await button(row(admin, "meta.txt"), "Metadata").click();
  const meta = admin.locator("aside.panel form.metadata");
  const values = meta.locator('input[aria-label="Value"]');
  const before = await until("the stored value", async () => {
    for (let i = 0; i < (await values.count()); i++) {
      if ((await values.nth(i).inputValue()) === fx.metaBefore) return values.nth(i);
    }
    return null;
  });
  await before.fill(fx.metaAfter);
  await button(meta, "Add").click();
  await meta.locator('input[aria-label="Key"]').last().fill(fx.metaKey);
  await meta.locator('input[aria-label="Value"]').last().fill(fx.metaValue);
  await button(meta, "Save").click();
  await meta.getByText("Saved.").waitFor(wait);
  await admin.screenshot({ path: `${fx.shots}/metadata.png` });
  await admin.locator("aside.panel").getByLabel("Close").click();
  // A name and a value that are markup stay text in the panel.
  await button(row(admin, fx.hostile), "Metadata").click();
  await until("the hostile value", async () =>
    (await meta.locator('input[aria-label="Value"]').evaluateAll((els) => els.map((e) => e.value))).includes(fx.hostile));
  expect((await admin.locator("aside.panel h3").textContent()) === `Metadata of ${fx.hostile}`, "the panel's title");
  expect((await admin.locator("main img").count()) === 0, "a name or value became markup");
  await admin.locator("aside.panel").getByLabel("Close").click();
  // meta.txt's metadata answers only after the panel has moved on to the
  // hostile object: the late answer must not take the panel over (its Save
  // would write meta.txt's metadata onto the object shown).
  let heldMeta = null;
  const rpcPath = "**/vorerero/webrpc";
  await admin.route(rpcPath, (route) => {
    const body = JSON.parse(route.request().postData() ?? "{}");
    if (body.method === "Web.GetObjectMetadata" && body.params?.object === "meta.txt") heldMeta = route;
    else route.continue();
  });
  await button(row(admin, "meta.txt"), "Metadata").click();
  await until("the held metadata call", async () => heldMeta !== null);
  await button(row(admin, fx.hostile), "Metadata").click();
  await until("the hostile value", async () =>
    (await meta.locator('input[aria-label="Value"]').evaluateAll((els) => els.map((e) => e.value))).includes(fx.hostile));
  const lateReply = admin.waitForResponse((r) => r.request() === heldMeta.request());
  await heldMeta.continue();
  await lateReply;
  await admin.unroute(rpcPath);
  // The reply read and handled: a round trip through the page's timers.
  await admin.evaluate(() => new Promise((r) => setTimeout(r, 100)));
  const after = await meta.locator('input[aria-label="Value"]').evaluateAll((els) => els.map((e) => e.value));
  expect(after.includes(fx.hostile) && !after.includes(fx.metaAfter), `a late reply took the panel over: ${after}`);
  expect((await admin.locator("aside.panel h3").textContent()) === `Metadata of ${fx.hostile}`, "the panel's title");
  await admin.locator("aside.panel").getByLabel("Close").click();

  at("delete");
  // Delete: a file and a folder at once.
  await admin.getByLabel("Select gone.txt").check();
  await admin.getByLabel("Select trash/").check();
  await button(admin.locator(".toolbar.tools"), "Delete").click();
  await button(admin.locator(".confirm"), "Delete").click();
  await row(admin, "gone.txt").waitFor({ state: "detached", ...wait });
  expect((await row(admin, "trash/").count()) === 0, "the deleted folder is still listed");

  at("multipart");
  // A zip at the top of the bucket is named after the bucket alone.
  await admin.getByLabel("Select kept.txt").check();
  const [topZip] = await Promise.all([admin.waitForEvent("download", wait), button(admin, "Download as zip").click()]);
  out.topZipName = topZip.suggestedFilename();
  out.topZipPath = `${fx.downloads}/top.zip`;
  await topZip.saveAs(out.topZipPath);
  await admin.getByLabel("Select kept.txt").uncheck();

  // A failed listing of uploads, or a policy that cannot be read, is shown
  // as the failure: no "no uploads", no empty editor to save over a policy.
  const failRPC = "**/vorerero/webrpc";
  const failing2 = new Set(["Web.ListMultipartUploads", "Web.GetBucketPolicy"]);
  await admin.route(failRPC, (route) =>
    failing2.has(JSON.parse(route.request().postData() ?? "{}").method)
      ? route.fulfill({ contentType: "application/json",
          body: JSON.stringify({ jsonrpc: "2.0", id: 1, error: { code: 500, message: "Store down for the test" } }) })
      : route.continue());
  await button(admin, "Multipart uploads").click();
  await admin.locator("aside.panel .error", { hasText: "Store down for the test" }).waitFor(wait);
  expect((await admin.getByText("No open uploads.").count()) === 0, "a failed listing shown as no uploads");
  await button(admin, "Policy").click();
  await admin.locator("aside.panel .error", { hasText: "Store down for the test" }).waitFor(wait);
  expect((await admin.locator("aside.panel textarea").count()) === 0, "an editor over a policy not read");
  await admin.unroute(failRPC);
  await button(admin.locator("aside.panel"), "Try again").click();
  await admin.locator("aside.panel form.policy textarea").waitFor(wait);
  await admin.locator(".notices li button").first().waitFor(wait);
  const dismiss = admin.locator(".notices li button");
  while ((await dismiss.count()) > 0) await dismiss.first().click();

  // Multipart uploads: listed with their parts, then aborted.
  await button(admin, "Multipart uploads").click();
  const mp = admin.locator("aside.panel ul.multipart");
  await mp.locator("li", { hasText: fx.multipartKey }).waitFor(wait);
  await button(mp, "Parts").click();
  await mp.getByText(/^Part 1:/).waitFor(wait);
  await admin.screenshot({ path: `${fx.shots}/multipart.png` });
  await button(mp, "Abort").click();
  await button(admin.locator(".confirm"), "Abort upload").click();
  await mp.getByText("No open uploads.").waitFor(wait);
  await admin.locator("aside.panel").getByLabel("Close").click();

  at("policy");
  // The policy editor: loaded from a file, saved, deleted.
  await button(admin, "Policy").click();
  const policy = admin.locator("aside.panel form.policy");
  await policy.locator("textarea").waitFor(wait);
  await policy.locator('input[name="policyFile"]').setInputFiles(fx.policyFile);
  await until("the file in the editor", async () => (await policy.locator("textarea").inputValue()).includes(fx.policySid));
  await button(policy, "Save").click();
  await policy.getByText("Saved.").waitFor(wait);
  const stored = await rpc(adminToken, "GetBucketPolicy", { bucketName: B });
  expect(stored.policyDocument.includes(fx.policySid), `the stored policy: ${stored.policyDocument}`);
  await admin.screenshot({ path: `${fx.shots}/policy.png` });
  await button(policy, "Delete").click();
  await button(admin.locator(".confirm"), "Delete policy").click();
  await policy.getByText("Deleted.").waitFor(wait);
  expect((await policy.locator("textarea").inputValue()) === "", "the deleted policy still shown");
  await admin.locator("aside.panel").getByLabel("Close").click();

  at("zip");
  // A zip of a file and a folder, saved under the name the folder gives.
  await openFolder(admin, B, "zipme/", "a.txt");
  await admin.getByLabel("Select a.txt").check();
  await admin.getByLabel("Select sub/").check();
  const [zip] = await Promise.all([admin.waitForEvent("download", wait), button(admin, "Download as zip").click()]);
  out.zipName = zip.suggestedFilename();
  out.zipPath = `${fx.downloads}/selection.zip`;
  await zip.saveAs(out.zipPath);

  at("empty");
  // Emptying a bucket, then its versioning switched on.
  await openFolder(admin, fx.empty, "", "one");
  await button(admin, "Empty bucket").click();
  await button(admin.locator(".confirm"), "Empty bucket").click();
  await admin.getByText("This folder is empty.").waitFor(wait);
  await button(admin, "Settings").click();
  const versioning = admin.locator('aside.panel select[name="versioning"]');
  await versioning.waitFor(wait);
  expect((await admin.locator('aside.panel input[name="encryption"]').count()) === 1, "no encryption switch for the administrator");
  await versioning.selectOption("Enabled");
  // "Disabled" is offered only while the stored state is: it goes once the
  // change is stored and read back.
  await versioning.locator('option[value="Disabled"]').waitFor({ state: "detached", ...wait });
  expect((await versioning.inputValue()) === "Enabled", "versioning not enabled");
  await admin.screenshot({ path: `${fx.shots}/bucket-settings.png` });
  await go(admin, "#/browse");
  const flags = admin.locator("table.buckets tr").filter({ hasText: fx.empty }).locator("td.flags");
  await until("the versioned flag", async () => (await flags.textContent()).includes("versioned"));

  at("forged events");
  // Events the server would never send, forged into a live channel: the
  // console drops or tames each one and stays usable; markup stays text.
  const forgedContext = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  let forge = null;
  await forgedContext.routeWebSocket("**/vorerero/ws", (ws) => {
    ws.connectToServer();
    forge = ws;
  });
  const forged = await forgedContext.newPage();
  watch(forged, problems, "forged");
  await signIn(forged, fx.admin.user, fx.admin.password);
  await go(forged, "#/dashboard");
  await until("the forged page's live channel", async () => forge !== null);
  const metrics = (report) => JSON.stringify({ type: "METRICS_UPDATE", content: JSON.stringify(report) });
  for (const text of [
    "not json",
    "null",
    "[]",
    JSON.stringify({ type: 5 }),
    JSON.stringify({ type: "METRICS_UPDATE", content: { not: "a string" } }),
    JSON.stringify({ type: "METRICS_UPDATE", content: "{broken" }),
    metrics({ bridgeMetrics: "x", backendMetrics: [1, 2] }),
    metrics({ bridgeMetrics: { uptime: "long" }, backendMetrics: { gone: null, odd: { serverErrors: "5", online: "yes" } } }),
    JSON.stringify({ type: "LOG_EVENT", content: null }),
    JSON.stringify({ type: "LOG_EVENT", content: { level: { deep: 1 }, message: ["a"], data: [1] } }),
    JSON.stringify({ type: "LOG_EVENT", content: { level: "INFO", message: fx.hostile, data: { Node: fx.hostile } } }),
    JSON.stringify({ type: "SYNC_STATE_UPDATED", content: "nothing" }),
    JSON.stringify({ type: "BACKEND_STATUS_CHANGED", content: null }),
    JSON.stringify({ type: "BACKEND_STATUS_CHANGED", content: { backend: fx.hostile, available: false } }),
  ]) forge.send(text);
  await forged.locator(".notices li", { hasText: `${fx.hostile} went offline` }).waitFor(wait);
  await forged.locator("table.backends-metrics td", { hasText: "odd" }).waitFor(wait);
  // A real report still moves the dashboard after the forged ones.
  const forgedSeen = Number(await forged.locator("[data-samples]").getAttribute("data-samples"));
  await until("a real report after the forged", async () =>
    Number(await forged.locator("[data-samples]").getAttribute("data-samples")) > forgedSeen);
  await go(forged, "#/logs");
  await forged.locator("ol.log-lines li", { hasText: `[INFO] ${fx.hostile} Node=${fx.hostile}` }).waitFor(wait);
  expect((await forged.locator("img").count()) === 0, "a forged event became markup");
  await forgedContext.close();

  at("logout");
  // Logging out closes the live channel for good; the next login opens one
  // channel, with the new token.
  await until("the admin's live channel", async () => openSockets().length === 1);
  await admin.click("button.logout");
  await until("no live channel after logout", async () => openSockets().length === 0);
  const socketsBefore = sockets.length;
  await signIn(admin, fx.admin.user, fx.admin.password);
  const newToken = await admin.evaluate(() => localStorage.getItem("token"));
  await until("the new login's live channel", async () => openSockets().length === 1 && openSockets()[0].first !== null);
  expect(openSockets()[0].first === newToken, "the new channel did not send the new token first");
  expect(sockets.length === socketsBefore + 1, `${sockets.length - socketsBefore} channels opened by one login`);

  at("viewer");
  // An ordinary user: no log view, no administrator switch.
  const viewerContext = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  const viewer = await viewerContext.newPage();
  watch(viewer, problems, "viewer");
  await signIn(viewer, fx.viewer.user, fx.viewer.password);
  await go(viewer, "#/logs");
  // Refused once the administrator probe has answered; the menu follows
  // the same answer.
  await viewer.locator("section.denied").waitFor(wait);
  expect((await viewer.locator("ol.log-lines").count()) === 0, "an ordinary user reads the log");
  expect((await viewer.locator("header nav a", { hasText: "Logs" }).count()) === 0, "an ordinary user sees the log");
  await viewer.screenshot({ path: `${fx.shots}/logs-refused.png` });
  await openFolder(viewer, B, "", "meta.txt");
  // The probes are in once the reading controls show; the writing ones the
  // viewer's policy denies stay hidden.
  await button(viewer, "Download as zip").waitFor(wait);
  for (const name of ["Upload", "Delete", "Empty bucket"]) {
    expect((await button(viewer, name).count()) === 0, `the viewer is offered ${name}`);
  }
  await viewer.screenshot({ path: `${fx.shots}/objects-viewer.png` });
  // Hidden is not all: the server refuses the viewer the same writes.
  const viewerToken = await viewer.evaluate(() => localStorage.getItem("token"));
  const put = await fetch(`${fx.endpoint}/vorerero/upload/${B}/${encodeURIComponent(fx.viewerUpload)}`, {
    method: "PUT",
    headers: { Authorization: `Bearer ${viewerToken}` },
    body: "not allowed",
  });
  expect(put.status === 403, `the viewer's upload answered ${put.status}`);
  const removal = await rpc(viewerToken, "RemoveObject", {
    bucketname: B, objects: [{ name: "meta.txt", versionID: "" }], versionDelete: false,
  }).then(() => "done", (e) => e.message);
  expect(removal !== "done", "the viewer removed an object");
  await button(viewer, "Settings").click();
  await viewer.locator('aside.panel select[name="versioning"]').waitFor(wait);
  expect((await viewer.locator('aside.panel input[name="encryption"]').count()) === 0, "an ordinary user sees the encryption switch");

  at("password change");
  // The viewer's password changed elsewhere: the hub drops the open console
  // at its next event, and the reconnect's handshake signs it out.
  await go(viewer, "#/dashboard");
  await until("the viewer's live channel", async () => Number(await viewer.locator("[data-samples]").getAttribute("data-samples")) >= 1);
  await rpc(adminToken, "UpdateLoginProfile", { userName: fx.viewer.user, password: fx.viewer.newPassword });
  await viewer.locator('input[name="username"]').waitFor({ timeout: 40000 });
  expect((await viewer.evaluate(() => localStorage.getItem("token"))) === null, "the token outlived the password");
  await viewer.screenshot({ path: `${fx.shots}/signed-out.png` });

  expect(problems.length === 0, problems.join("\n"));
  console.log(JSON.stringify(out));
} finally {
  await browser.close();
}
