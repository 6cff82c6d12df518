// The console's administration screens in Debian's Chromium: backends
// added on moto_server and removed, simple and composite regions, a bucket
// moved by a sync job, IAM users, groups, policies (JSON editor) and access
// keys, system settings, log output and key management, the connection
// profile download, and an ordinary user who sees no administrator
// control (and whose administration calls the server refuses). Secrets stay
// out of storage, the console and the next user's page; lists made to fail
// show their failure as text, not as empty lists. What the browser made is
// checked through the RPC service; any dialog, console error or page error
// fails the run.
//
// Usage: node console_ui_admin.mjs '<JSON of endpoint, admin, operator,
// moto, pems, logDir, bucket, hostile, shots>'
import { expect, fillLogin, launch, rpcCall, watchedPage } from "./console_page.mjs";

const cfg = JSON.parse(process.argv[2]);
const { endpoint, moto, shots, bucket, hostile } = cfg;
const T = { timeout: 20000 };
const out = {};

const rpc = (token, method, params = {}) => rpcCall(endpoint, token, method, params);

// The whole JSON-RPC reply of a call (its result or its error).
async function rpcReply(token, method, params = {}) {
  const res = await fetch(`${endpoint}/vorerero/webrpc`, {
    method: "POST",
    headers: { "Content-Type": "application/json", Authorization: `Bearer ${token}` },
    body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: `Web.${method}`, params }),
  });
  return res.json();
}

// Waits until check() holds (the server's state after a form's change).
async function eventually(what, check) {
  for (let i = 0; i < 100; i++) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 200));
  }
  throw new Error(`never: ${what}`);
}

const browser = await launch();
try {
  const context = await browser.newContext({ acceptDownloads: true, viewport: { width: 1400, height: 1000 } });
  const { page, problems } = await watchedPage(context);
  const go = (hash) => page.evaluate((h) => (location.hash = h), hash);
  const shot = (name) => page.screenshot({ path: `${shots}/${name}.png`, fullPage: true });
  const row = (table, attr, value) => page.locator(`table.${table} tr[data-${attr}="${value}"]`);
  const confirm = async (scope, label) => {
    await scope.getByRole("button", { name: label, exact: true }).click();
    await scope.getByRole("button", { name: `Yes, ${label.toLowerCase()}` }).click();
  };
  const noProblems = () => expect(problems.length === 0, problems.join("\n"));
  const said = [];
  page.on("console", (m) => said.push(m.text()));

  await page.goto(`${endpoint}/vorerero/`);
  await page.waitForSelector('input[name="username"]', T);
  await fillLogin(page, cfg.admin.user, cfg.admin.password);
  await page.locator("table.buckets").waitFor(T);
  const admin = await page.evaluate(() => localStorage.getItem("token"));
  for (const entry of ["Backends", "Virtual Regions", "IAM", "System"]) {
    await page.locator("header nav a", { hasText: entry }).first().waitFor(T);
  }

  // Backends: one on moto_server for the regions and the sync below, one
  // more that is removed again.
  await go("#/backends");
  await row("backends", "backend", "local-fs").waitFor(T);
  const addBackend = async (name, url, upstream, virtual) => {
    const form = page.locator("form.add-backend");
    await form.locator('select[name="protocol"]').selectOption("awsV4");
    await form.locator('input[name="name"]').fill(name);
    await form.locator('input[name="endpoint"]').fill(url);
    await form.locator('input[name="accessKey"]').fill("testing");
    await form.locator('input[name="secretKey"]').fill("testing");
    await form.locator('input[name="upstream-0"]').fill(upstream);
    await form.locator('input[name="virtual-0"]').fill(virtual);
    await form.getByRole("button", { name: "Add backend" }).click();
    await row("backends", "backend", name).waitFor(T);
  };
  await addBackend("moto-ui", moto, "us-east-1", "moto-ui-east");
  // The second one's name is markup: it shows as text.
  await addBackend(hostile, moto.replace("127.0.0.1", "localhost"), "us-east-1", "moto-gone-east");
  expect((await row("backends", "backend", hostile).locator("td.name").first().textContent()) === hostile,
    "the backend name is not shown as it is");
  expect((await page.locator("main img").count()) === 0, "the backend name became markup");
  const backends = (await rpc(admin, "ListBackends")).backends;
  const moto_ui = backends.find((b) => b.name === "moto-ui");
  expect(moto_ui && moto_ui.host === moto && moto_ui.protocol === "awsV4", JSON.stringify(backends));
  await row("backends", "backend", "moto-ui").getByRole("button", { name: "Details" }).click();
  await page.locator(".backend-details dd", { hasText: "moto-ui-east" }).first().waitFor(T);
  await shot("backends");
  await confirm(row("backends", "backend", hostile), "Remove");
  await row("backends", "backend", hostile).waitFor({ state: "detached", ...T });
  await eventually("the second backend removed", async () =>
    !(await rpc(admin, "ListBackends")).backends.some((b) => b.name === hostile));

  // Regions: a second simple region on moto, a replicated and an erasure
  // coded composite region; they go again, the simple one after a rename.
  await go("#/regions");
  await row("simple-regions", "region", "moto-ui-east").waitFor(T);
  const simpleForm = page.locator("form.add-simple-region");
  await simpleForm.locator('select[name="backendID"]').selectOption({ label: "moto-ui" });
  await simpleForm.locator('input[name="region"]').fill("eu-west-1");
  await simpleForm.locator('input[name="vRegion"]').fill("moto-ui-west");
  await simpleForm.getByRole("button", { name: "Add simple region" }).click();
  await row("simple-regions", "region", "moto-ui-west").waitFor(T);
  const composite = async (name, members, layout, dataShards) => {
    const form = page.locator("form.add-composite-region");
    await form.locator('input[name="compositeName"]').fill(name);
    for (const m of members) await form.locator(`input[name="member"][value="${m}"]`).check();
    await form.locator('select[name="layout"]').selectOption(layout);
    if (dataShards) await form.locator('input[name="dataShards"]').fill(String(dataShards));
    await form.getByRole("button", { name: "Add composite region" }).click();
    await row("composite-regions", "region", name).waitFor(T);
  };
  await composite("ui-mirror", ["moto-ui-east", "moto-ui-west"], "replicated");
  await composite("ui-erasure", [cfg.region, "moto-ui-east", "moto-ui-west"], "erasure", 2);
  const composites = Object.fromEntries(
    (await rpc(admin, "GetCompositeRegions")).regions.map((r) => [r.name, r]));
  expect(composites["ui-mirror"]?.dataShards === 1 && composites["ui-mirror"].upstreamRegions.length === 2,
    `mirror: ${JSON.stringify(composites["ui-mirror"])}`);
  expect(composites["ui-erasure"]?.dataShards === 2 && composites["ui-erasure"].parityShards === 1,
    `erasure: ${JSON.stringify(composites["ui-erasure"])}`);
  await shot("regions");
  // A member of a composite region stays, refused with the store's words
  // (not the database's).
  await confirm(row("simple-regions", "region", "moto-ui-west"), "Remove");
  const refusal = page.locator("section.regions p.error", { hasText: "composite virtual region found" });
  await refusal.waitFor(T);
  expect(!/foreign key|violates|constraint/i.test(await refusal.textContent()), await refusal.textContent());
  expect("moto-ui-west" in (await rpc(admin, "GetSimpleRegions")).regions, "the member region went");
  await page.locator(".notices li", { hasText: "RemoveRegion" }).getByRole("button", { name: "Dismiss" }).click();
  await confirm(row("composite-regions", "region", "ui-erasure"), "Remove");
  await row("composite-regions", "region", "ui-erasure").waitFor({ state: "detached", ...T });
  // A member region goes only after the composite regions over it.
  await confirm(row("composite-regions", "region", "ui-mirror"), "Remove");
  await row("composite-regions", "region", "ui-mirror").waitFor({ state: "detached", ...T });
  // Renamed, with its upstream region, then removed.
  await row("simple-regions", "region", "moto-ui-west").getByRole("button", { name: "Rename" }).click();
  const rename = page.locator("form.rename-region");
  await rename.locator('input[name="newVRegion"]').fill("moto-ui-far");
  await rename.locator('input[name="newRegion"]').fill("eu-west-2");
  await rename.getByRole("button", { name: "Save" }).click();
  await row("simple-regions", "region", "moto-ui-far").waitFor(T);
  const far = (await rpc(admin, "GetSimpleRegions", { backendID: moto_ui.id })).regions["moto-ui-far"];
  expect(far?.upstreamRegions[0].name === "eu-west-2", `renamed: ${JSON.stringify(far)}`);
  await confirm(row("simple-regions", "region", "moto-ui-far"), "Remove");
  await row("simple-regions", "region", "moto-ui-far").waitFor({ state: "detached", ...T });
  const simple = (await rpc(admin, "GetSimpleRegions")).regions;
  expect(!("moto-ui-far" in simple) && !("moto-ui-west" in simple) && "moto-ui-east" in simple,
    Object.keys(simple).join(","));
  noProblems();

  // Sync: the bucket moves to the moto region.
  await go("#/browse");
  const move = page.locator("form.move-bucket");
  await move.locator(`select[name="syncBucket"] option[value="${bucket}"]`).waitFor({ state: "attached", ...T });
  await move.locator('select[name="syncBucket"]').selectOption(bucket);
  await move.locator('select[name="targetRegion"]').selectOption({ label: "moto-ui-east" });
  await move.getByRole("button", { name: "Start sync" }).click();
  const job = row("sync-jobs", "bucket", bucket);
  await job.waitFor(T);
  const config = (await rpc(admin, "GetSyncConfig", { vBucket: bucket })).config;
  expect(config.fromRegion === cfg.region && config.toRegion === "moto-ui-east", JSON.stringify(config));
  // The page asks again until the job is done.
  await job.locator("td.state", { hasText: /^done/ }).waitFor({ timeout: 90000 });
  out.syncJob = await job.locator("td").allTextContents();
  await shot("sync");

  // The connection profile of the bucket.
  await go(`#/browse/${encodeURIComponent(bucket)}/`);
  const [download] = await Promise.all([
    page.waitForEvent("download", T),
    page.getByRole("button", { name: "Connection profile" }).click(),
  ]);
  out.profile = `${shots}/${download.suggestedFilename()}`;
  await download.saveAs(out.profile);

  // IAM: a policy made in the JSON editor (a broken text cannot be sent),
  // a group, a user in both with a first access key, the user's own keys
  // and inline policy, the group's members, a second policy version.
  await go("#/iam/policies");
  const createPolicy = page.locator("form.create-policy");
  await createPolicy.locator('input[name="newPolicyName"]').fill("ui-read");
  await createPolicy.locator('input[name="newPolicyDescription"]').fill(hostile);
  const editor = createPolicy.locator('textarea[name="policyDocument"]');
  await editor.fill('{"Version": "2012-10-17", "Statement": [');
  await createPolicy.locator(".json-state", { hasText: "Not JSON" }).waitFor(T);
  expect(await createPolicy.getByRole("button", { name: "Create policy" }).isDisabled(), "broken JSON can be sent");
  const readDoc = { Version: "2012-10-17", Statement: [{ Effect: "Allow", Action: ["s3:GetObject"], Resource: ["arn:aws:s3:::*"] }] };
  await editor.fill(JSON.stringify(readDoc));
  await createPolicy.getByRole("button", { name: "Format" }).click();
  expect((await editor.inputValue()).includes('\n  "Statement"'), "Format laid nothing out");
  await createPolicy.getByRole("button", { name: "Create policy" }).click();
  const policyRow = row("policies", "policy", "ui-read");
  await policyRow.waitFor(T);
  expect((await policyRow.locator("td").nth(1).textContent()) === hostile, "the description is not shown as text");
  expect((await page.locator("main img").count()) === 0, "the description became markup");
  await shot("iam-policies");

  await go("#/iam/groups");
  await page.locator('form.create-group input[name="newGroupName"]').fill("ui-team");
  await page.locator("form.create-group").getByRole("button", { name: "Create group" }).click();
  await row("groups", "group", "ui-team").waitFor(T);
  // One to delete again.
  await page.locator('form.create-group input[name="newGroupName"]').fill("ui-passing");
  await page.locator("form.create-group").getByRole("button", { name: "Create group" }).click();
  await confirm(row("groups", "group", "ui-passing"), "Delete");
  await row("groups", "group", "ui-passing").waitFor({ state: "detached", ...T });
  await shot("iam-groups");

  await go("#/iam/users");
  const createUser = page.locator("form.create-user");
  // A name the store refuses: its answer is shown, as text.
  await createUser.locator('input[name="newUserName"]').fill(hostile);
  await createUser.getByRole("button", { name: "Create user" }).click();
  await createUser.locator("p.error", { hasText: "forbidden characters" }).waitFor(T);
  // The call is not a silent one: its pop-up says the same, and goes.
  const notice = page.locator(".notices li", { hasText: "CreateUser" });
  await notice.locator("text=forbidden characters").waitFor(T);
  await notice.getByRole("button", { name: "Dismiss" }).click();
  await createUser.locator('input[name="newUserName"]').fill("ui-user");
  await createUser.locator('input[name="newUserPassword"]').fill("Ui-User-Password-1");
  await createUser.locator('input[name="generateAccessKey"]').check();
  await createUser.locator('input[name="newUserGroup"][value="ui-team"]').check();
  await createUser.locator('input[name="newUserPolicy"]').first().waitFor(T);
  const arn = (await rpc(admin, "ListPolicies")).policies.find((p) => p.policyName === "ui-read").arn;
  await createUser.locator(`input[name="newUserPolicy"][value="${arn}"]`).check();
  await createUser.locator(`ul.permissions li[data-permission="ui-team"]`).waitFor(T);
  await createUser.locator(`ul.permissions li[data-permission="${arn}"]`).waitFor(T);
  await createUser.getByRole("button", { name: "Create user" }).click();
  out.firstSecret = (await createUser.locator(".secret code.secret-key").textContent(T)).trim();
  out.firstKey = (await createUser.locator(".secret code.access-key-id").textContent(T)).trim();
  await row("users", "user", "ui-user").waitFor(T);
  await shot("iam-users");
  // A user made as a copy of that one gets its group and policy; then it
  // goes again, selected in the list.
  await createUser.locator('input[name="newUserName"]').fill("ui-copy");
  await createUser.locator('select[name="copyUser"]').selectOption("ui-user");
  await createUser.locator(`ul.permissions li[data-permission="${arn}"]`).waitFor(T);
  await createUser.getByRole("button", { name: "Create user" }).click();
  await row("users", "user", "ui-copy").waitFor(T);
  const copied = (await rpc(admin, "ListUserGroups", { userName: "ui-copy" })).groups ?? [];
  expect(copied.map((g) => g.groupName).join() === "ui-team", `copied groups: ${JSON.stringify(copied)}`);
  const copiedPolicies = (await rpc(admin, "ListUserPolicies", { userName: "ui-copy" })).policies ?? [];
  expect(copiedPolicies.map((p) => p.policyName).join() === "ui-read", JSON.stringify(copiedPolicies));
  // The store keeps a user who is still in a group: the batch's warning
  // is shown. Out of the group and without its policy, it goes.
  // A search forgets the users picked before it: none out of sight goes.
  const search = async (text) => {
    await page.locator('input[name="userSearch"]').fill(text);
    await page.locator("section.users form.toolbar").getByRole("button", { name: "Search" }).click();
  };
  await row("users", "user", "ui-user").locator('input[type="checkbox"]').check();
  await search(cfg.operator.user);
  await row("users", "user", "ui-user").waitFor({ state: "detached", ...T });
  await row("users", "user", cfg.operator.user).waitFor(T);
  expect(await page.getByRole("button", { name: "Delete selected" }).isDisabled(), "a user out of sight stays picked");
  await search("");
  await row("users", "user", "ui-copy").waitFor(T);
  const deleteCopy = async () => {
    await row("users", "user", "ui-copy").locator('input[type="checkbox"]').check();
    await confirm(page.locator("section.users form.toolbar"), "Delete selected");
  };
  await deleteCopy();
  await page.locator("section.users p.error", { hasText: "group memberships" }).waitFor(T);
  await go("#/iam/users/ui-copy/");
  await confirm(page.locator("ul.groups li[data-group='ui-team']"), "Leave");
  await page.locator("ul.groups li[data-group='ui-team']").waitFor({ state: "detached", ...T });
  await confirm(page.locator("table.policies tr[data-policy='ui-read']"), "Detach");
  await page.locator("table.policies tr[data-policy='ui-read']").waitFor({ state: "detached", ...T });
  await go("#/iam/users");
  await deleteCopy();
  await row("users", "user", "ui-copy").waitFor({ state: "detached", ...T });

  await row("users", "user", "ui-user").getByRole("link", { name: "ui-user" }).click();
  await page.locator("ul.groups li[data-group='ui-team']").waitFor(T);
  await page.locator("table.policies tr[data-policy='ui-read']").waitFor(T);
  const inlineForm = page.locator("form.inline-policy");
  await inlineForm.locator('input[name="inlinePolicyName"]').fill("ui-inline");
  await inlineForm.getByRole("button", { name: "Add inline policy" }).click();
  await page.locator("table.policies tr[data-policy='ui-inline']").waitFor(T);
  const keys = page.locator(".access-keys");
  await keys.locator("table.keys tbody tr[data-key]").first().waitFor(T);
  await keys.getByRole("button", { name: "Create access key" }).click();
  out.secondKey = (await keys.locator(".secret code.access-key-id").textContent(T)).trim();
  out.secondSecret = (await keys.locator(".secret code.secret-key").textContent()).trim();
  await keys.locator("table.keys tbody tr[data-key]").nth(1).waitFor(T);
  await shot("iam-user");
  // The secrets are in the page only: not stored, not logged, and not on
  // the next user's page.
  const stored = await page.evaluate(() => JSON.stringify({ ...localStorage, ...sessionStorage }));
  for (const secret of [out.firstSecret, out.secondSecret]) {
    expect(!stored.includes(secret), "a secret is kept in the browser's storage");
    expect(!said.some((m) => m.includes(secret)), "a secret went to the console");
  }
  await go(`#/iam/users/${cfg.operator.user}/`);
  await page.locator("dd.name", { hasText: `user/${cfg.operator.user}` }).waitFor(T);
  expect((await page.locator(".secret").count()) === 0, "the new key's secret shows on another user's page");
  await go("#/iam/users/ui-user/");
  await keys.locator("table.keys tbody tr[data-key]").nth(1).waitFor(T);
  const listed = (await rpc(admin, "ListAccessKeys", { userName: "ui-user" })).accessKeys;
  expect(listed.length === 2 && listed.some((k) => k.accessKeyId === out.secondKey), JSON.stringify(listed));
  const first = listed.find((k) => k.accessKeyId !== out.secondKey).accessKeyId;
  expect(first === out.firstKey, `the first key shown was ${out.firstKey}, not ${first}`);
  await keys.locator(`tr[data-key="${first}"]`).getByRole("button", { name: "Deactivate" }).click();
  await keys.locator(`tr[data-key="${first}"] td`, { hasText: "inactive" }).waitFor(T);
  await confirm(keys.locator(`tr[data-key="${first}"]`), "Delete");
  await keys.locator(`tr[data-key="${first}"]`).waitFor({ state: "detached", ...T });
  out.keysLeft = (await rpc(admin, "ListAccessKeys", { userName: "ui-user" })).accessKeys.map((k) => k.accessKeyId);

  await page.locator("table.policies tr[data-policy='ui-inline'] a").click();
  const inlineEditor = page.locator('textarea[name="policyDocument"]');
  await page.locator(".json-state", { hasText: "Valid JSON" }).waitFor(T);
  expect((await inlineEditor.inputValue()).includes("s3:ListBucket"), "the inline document is not shown");

  await go("#/iam/groups/ui-team/");
  await page.locator("ul.members li[data-user='ui-user']").waitFor(T);
  // The ordinary user joins and leaves again.
  await page.locator('select[name="addMember"]').selectOption(cfg.operator.user);
  await page.getByRole("button", { name: "Add member" }).click();
  const joined = page.locator(`ul.members li[data-user="${cfg.operator.user}"]`);
  await joined.waitFor(T);
  const members = async () => ((await rpc(admin, "GetGroup", { groupName: "ui-team" })).groupUsers ?? []).map((u) => u.userName);
  expect((await members()).includes(cfg.operator.user), "the member was not added");
  await confirm(joined, "Remove");
  await joined.waitFor({ state: "detached", ...T });
  expect(JSON.stringify(await members()) === '["ui-user"]', `members: ${await members()}`);
  await shot("iam-group");

  await go("#/iam/policies/ui-read/");
  await page.locator("dd a.chip", { hasText: "ui-user" }).waitFor(T);
  await page.locator(".json-state", { hasText: "Valid JSON" }).waitFor(T);
  const wider = { ...readDoc, Statement: [{ ...readDoc.Statement[0], Action: ["s3:GetObject", "s3:ListBucket"] }] };
  await page.locator('textarea[name="policyDocument"]').fill(JSON.stringify(wider));
  await page.getByRole("button", { name: "Save as new version" }).click();
  await page.locator("p.done", { hasText: "new default version" }).waitFor(T);
  out.versions = (await rpc(admin, "ListPolicyVersions", { policyName: "ui-read" })).versions;
  await page.locator('select[name="policyVersion"] option', { hasText: "(default)" }).waitFor({ state: "attached", ...T });
  await shot("iam-policy");
  noProblems();

  // System: the time zone, the read cache, log output, the S3 API switch
  // and key management.
  await go("#/system");
  await page.locator("dd.listen-address", { hasText: "127.0.0.1:" }).waitFor(T);
  const zone = page.locator("form.timezone");
  await zone.locator('input[name="uiTimezone"]').fill("Europe/Zurich");
  await zone.getByRole("button", { name: "Save time zone" }).click();
  await zone.locator("p.done").waitFor(T);
  expect((await rpc(admin, "FetchUITimezone")).uiTimezone === "Europe/Zurich", "time zone not saved");
  const cache = page.locator("form.read-cache");
  await cache.locator('input[name="expiry"]').fill("30");
  await cache.locator('input[name="maxUse"]').fill("50");
  await cache.locator('input[name="cachedRegion"][value="moto-ui-east"]').check();
  await cache.getByRole("button", { name: "Save read cache" }).click();
  await cache.locator("p.done").waitFor(T);
  const rc = await rpc(admin, "GetReadCacheConfig");
  expect(rc.expiry === 30 && rc.maxUse === 50 && rc.regions.length === 1, JSON.stringify(rc));
  const logging = page.locator("form.logging");
  await logging.locator('input[name="fileLog"]').check();
  // The server suggests its directories under what is typed.
  await logging.locator('input[name="logPath"]').fill(cfg.logDir.slice(0, cfg.logDir.lastIndexOf("/") + 1));
  await page.locator(`datalist#log-paths option[value="${cfg.logDir}/"]`).waitFor({ state: "attached", ...T });
  await logging.locator('input[name="logPath"]').fill(`${cfg.logDir}/`);
  await logging.getByRole("button", { name: "Save log output" }).click();
  await logging.locator("p.done").waitFor(T);
  const logs = await rpc(admin, "GetLogConfig");
  expect(logs.file.enabled && logs.file.path.startsWith(cfg.logDir), JSON.stringify(logs));
  await page.getByRole("button", { name: "Disable the S3 API" }).click();
  await page.locator("dd.s3-api", { hasText: "disabled" }).waitFor(T);
  out.s3Disabled = (await rpc(admin, "IsS3ApiDisabled")).s3ApiDisabled;
  await page.getByRole("button", { name: "Enable the S3 API" }).click();
  await page.locator("dd.s3-api", { hasText: "enabled" }).waitFor(T);
  out.s3DisabledAfter = (await rpc(admin, "IsS3ApiDisabled")).s3ApiDisabled;

  const kms = page.locator("form.create-kms");
  const addOwn = async (name, pem) => {
    await kms.locator('input[name="kmsName"]').fill(name);
    await kms.locator('input[name="kmsKeyFile"]').setInputFiles(pem);
    await kms.getByRole("button", { name: "Add provider" }).click();
    await row("kms-configs", "kms", name).waitFor(T);
    // The master key does not stay in the form for the next provider.
    expect((await kms.locator('input[name="kmsKeyFile"]').inputValue()) === "", "the key file stays chosen");
  };
  await addOwn("ui-own", cfg.pems[0]);
  await addOwn("ui-spare", cfg.pems[1]);
  const own = row("kms-configs", "kms", "ui-own");
  const firstKey = await own.locator("code").textContent();
  await own.locator('input[name="rotate-ui-own"]').setInputFiles(cfg.pems[2]);
  await own.locator("td.key-count", { hasText: /^2$/ }).waitFor(T);
  expect((await own.locator("code").textContent()) !== firstKey, "the active key did not change");
  await row("kms-configs", "kms", "ui-spare").getByRole("button", { name: "Make default" }).click();
  await row("kms-configs", "kms", "ui-spare").locator("td", { hasText: /^default$/ }).waitFor(T);
  await confirm(row("kms-configs", "kms", "ui-own"), "Revoke");
  await row("kms-configs", "kms", "ui-own").locator("code", { hasText: "none (revoked)" }).waitFor(T);
  out.kms = await rpc(admin, "ListKMSConfigs");
  await shot("system");
  noProblems();

  // A list the server fails to give is a failure in its view (shown as
  // text), never an empty list.
  const failing = new Set();
  const faked = new Map();
  await page.route("**/vorerero/webrpc", async (route) => {
    const method = String(JSON.parse(route.request().postData() ?? "{}").method ?? "").replace(/^Web\./, "");
    if (faked.has(method)) {
      const body = JSON.stringify({ jsonrpc: "2.0", id: 1, result: faked.get(method) });
      return route.fulfill({ contentType: "application/json", body });
    }
    if (!failing.has(method)) return route.continue();
    const error = { code: 500, message: `${method} <b>broke</b>` };
    return route.fulfill({ contentType: "application/json", body: JSON.stringify({ jsonrpc: "2.0", id: 1, error }) });
  });
  for (const [hash, method, empty] of [
    ["#/backends", "ListBackends", "No backends."],
    ["#/regions", "GetCompositeRegions", "No composite regions."],
    ["#/browse", "ListSyncJobs", "No sync jobs."],
    ["#/iam/users", "ListUsers", "No users."],
    ["#/iam/groups", "ListGroups", "No groups."],
    ["#/iam/policies", "ListPolicies", "No policies."],
    ["#/iam/users/ui-user/", "ListAccessKeys", "No access keys."],
    ["#/iam/users/ui-user/", "ListUserPolicies", "No policies."],
    ["#/iam/groups/ui-team/", "GetGroup", "No members."],
    ["#/iam/policies/ui-read/", "ListPolicyVersions", null],
    ["#/system", "ListKMSConfigs", "No key management providers."],
  ]) {
    failing.clear();
    failing.add(method);
    await go("#/");
    await page.locator("table.buckets").waitFor(T);
    await go(hash);
    await page.locator("main p.error", { hasText: `${method} <b>broke</b>` }).first().waitFor(T);
    expect((await page.locator("main b").count()) === 0, `${method}'s error became markup`);
    if (empty) expect((await page.locator("main", { hasText: empty }).count()) === 0, `${method} failed as "${empty}"`);
    while ((await page.locator(".notices li").count()) > 0) {
      await page.locator(".notices li").first().getByRole("button", { name: "Dismiss" }).click();
    }
  }
  // A backend's recent errors are the backend's words: text, never markup.
  failing.clear();
  faked.set("GetBackendErrors", { errors: { backendName: "moto-ui", backendDown: [hostile],
    serverErrors: [{ time: "now", error: hostile }] } });
  await go("#/backends");
  await row("backends", "backend", "moto-ui").getByRole("button", { name: "Details" }).click();
  await page.locator(".backend-details li", { hasText: hostile }).first().waitFor(T);
  expect((await page.locator(".backend-details li").count()) === 2, "not every recent error is listed");
  expect((await page.locator("main img").count()) === 0, "a backend error became markup");
  faked.clear();
  // Recent errors that cannot be read are not "None".
  failing.add("GetBackendErrors");
  await row("backends", "backend", "moto-ui").getByRole("button", { name: "Hide" }).click();
  await row("backends", "backend", "moto-ui").getByRole("button", { name: "Details" }).click();
  await page.locator(".backend-details p.error", { hasText: "GetBackendErrors <b>broke</b>" }).waitFor(T);
  expect((await page.locator(".backend-details dd", { hasText: /^None$/ }).count()) === 0,
    "unread errors shown as None");
  while ((await page.locator(".notices li").count()) > 0) {
    await page.locator(".notices li").first().getByRole("button", { name: "Dismiss" }).click();
  }

  // A failed administrator probe offers nothing; the next view asks again.
  failing.clear();
  failing.add("IsAdmin");
  await page.reload();
  await go("#/backends");
  await row("backends", "backend", "moto-ui").waitFor(T);
  await page.waitForLoadState("networkidle");
  expect((await page.locator("form.add-backend").count()) === 0, "a failed probe offers the backend form");
  failing.clear();
  await go("#/regions");
  await page.locator("form.add-simple-region").waitFor(T);
  await page.unroute("**/vorerero/webrpc");
  noProblems();

  // The sync jobs' poll asks again while a job runs and stops once the view
  // is left; the page's clock is Playwright's, so no real time passes.
  {
    const polled = await browser.newContext();
    await polled.addInitScript((t) => localStorage.setItem("token", t), admin);
    const { page: p, problems: pp } = await watchedPage(polled);
    await p.clock.install();
    let asked = 0;
    await p.route("**/vorerero/webrpc", async (route) => {
      if (JSON.parse(route.request().postData() ?? "{}").method !== "Web.ListSyncJobs") return route.continue();
      asked++;
      const job = { vBucket: "polled", fromRegion: "a", toRegion: "b", state: "running", transferredBytes: 0,
        transferredTotal: 0 };
      const body = JSON.stringify({ jsonrpc: "2.0", id: 1, result: { syncJobs: [job] } });
      return route.fulfill({ contentType: "application/json", body });
    });
    await p.goto(`${endpoint}/vorerero/#/browse`);
    await p.locator('table.sync-jobs tr[data-bucket="polled"]').waitFor(T);
    const first = asked;
    await p.clock.runFor(3500);
    await eventually("the running job asked for again", async () => asked > first);
    await p.evaluate(() => (location.hash = "#/regions"));
    await p.locator('table.simple-regions tr[data-region="moto-ui-east"]').waitFor(T);
    const left = asked;
    await p.clock.runFor(60000);
    // A call the page makes after that one has been answered.
    await p.getByRole("button", { name: "Reload" }).click();
    await p.locator('table.simple-regions tr[data-region="moto-ui-east"]').waitFor(T);
    expect(asked === left, `the left view asked ${asked - left} more times`);
    expect(pp.length === 0, pp.join("\n"));
    await polled.close();
  }

  // An ordinary user: no administrator control anywhere.
  await page.click("button.logout");
  await page.waitForSelector('input[name="username"]', T);
  await fillLogin(page, cfg.operator.user, cfg.operator.password);
  await page.locator("table.buckets").waitFor(T);
  await page.locator("header nav a", { hasText: "System" }).waitFor(T);
  // The probes have answered once the page is quiet.
  await page.waitForLoadState("networkidle");
  out.operatorNav = await page.locator("header nav a").allTextContents();
  expect(!out.operatorNav.includes("IAM"), `IAM offered: ${out.operatorNav}`);
  const noControl = async (what, selectors) => {
    await page.waitForLoadState("networkidle");
    for (const s of selectors) {
      expect((await page.locator(s).count()) === 0, `${what} offers ${s} to an ordinary user`);
    }
  };
  await go("#/backends");
  await row("backends", "backend", "moto-ui").waitFor(T);
  await noControl("backends", ["form.add-backend", "button.danger"]);
  await shot("operator-backends");
  await go("#/regions");
  await row("simple-regions", "region", "moto-ui-east").waitFor(T);
  await noControl("regions", ["form", "button.danger", "text=Make default"]);
  await go("#/system");
  await page.locator("dd.listen-address", { hasText: "127.0.0.1:" }).waitFor(T);
  await noControl("system", [".kms", "button.s3-switch", "button[type=submit]"]);
  await shot("operator-system");
  await go("#/iam/users");
  await page.locator("section.users p.error").waitFor(T);
  await noControl("users", ["form.create-user", "button.danger"]);
  await go("#/iam/policies");
  await page.locator("section.policies p.error").waitFor(T);
  await noControl("policies", ["form.create-policy", "button.danger"]);
  await shot("operator-iam");
  // Hiding is not the protection: the server refuses the same calls.
  const operator = await page.evaluate(() => localStorage.getItem("token"));
  for (const [method, params] of [
    ["AddBackend", { name: "sneaky", endpoint: moto, protocol: "awsV4", accessKey: "testing", secretKey: "testing",
      regions: { "us-east-1": "sneaky-east" } }],
    ["RemoveBackend", { id: moto_ui.id }],
    ["AddRegion", { backendID: moto_ui.id, region: "eu-north-1", vRegion: "sneaky-north" }],
    ["RemoveRegion", { region: "moto-ui-east" }],
    ["SetDefaultRegion", { region: "moto-ui-east" }],
    ["AddCompositeRegion", { name: "sneaky", simpleRegions: [], dataShards: 1 }],
    ["UpdateS3ApiDisabled", { s3ApiDisabled: true }],
    ["ChangeUITimezone", { uiTimezone: "UTC" }],
    ["SetReadCacheConfig", { expiry: 1, maxUse: 1, regions: [] }],
    ["SetLogConfig", { console: { enabled: false }, file: { enabled: false, path: "" } }],
    ["ListKMSConfigs", {}],
    ["SetDefaultKMS", { name: "ui-own" }],
    ["RevokeEncryptionKey", { name: "ui-spare" }],
  ]) {
    const { error } = await rpcReply(operator, method, params);
    expect(error?.code === 403 && error.message === "Access Denied.",
      `${method} for an ordinary user: ${JSON.stringify(error)}`);
  }
  // The identity store refuses in its own words (a batch with a warning).
  for (const [method, params] of [
    ["CreateUser", { userName: "sneaky" }],
    ["CreateAccessKey", { userName: "ui-user" }],
    ["AttachUserPolicies", { userName: cfg.operator.user, policyArns: [arn] }],
    ["AddUserToGroups", { userName: cfg.operator.user, groupNames: ["ui-team"] }],
  ]) {
    const reply = await rpcReply(operator, method, params);
    expect(reply.error || reply.result?.warning, `${method} for an ordinary user: ${JSON.stringify(reply)}`);
  }
  expect((await rpc(admin, "ListAccessKeys", { userName: "ui-user" })).accessKeys.length === 1, "a key was made");
  expect(!(await rpc(admin, "ListUsers")).users.some((u) => u.userName === "sneaky"), "a user was made");
  const operatorPolicies = (await rpc(admin, "ListUserPolicies", { userName: cfg.operator.user })).policies ?? [];
  expect(operatorPolicies.every((p) => p.type === "Inline"), `attached: ${JSON.stringify(operatorPolicies)}`);
  expect(((await rpc(admin, "ListUserGroups", { userName: cfg.operator.user })).groups ?? []).length === 0,
    "the ordinary user joined a group");
  noProblems();
  console.log(JSON.stringify(out));
} catch (e) {
  // What the page said when the run stopped, and how it looked.
  const page = browser.contexts()[0]?.pages()[0];
  if (page) {
    await page.screenshot({ path: `${shots}/failure.png`, fullPage: true }).catch(() => {});
    const said = await page.locator("p.error, .notices li").allTextContents().catch(() => []);
    console.error(`page errors: ${JSON.stringify(said)}`);
  }
  throw e;
} finally {
  await browser.close();
}
