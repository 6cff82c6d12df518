// The web console in Debian's Chromium, driven by playwright-core (no
// browser download): a wrong then a right login, the bucket list, a
// malformed link, a failed bucket listing (intercepted in the page), a
// bucket's listing with a hostile object name, a slow listing of a folder
// left behind, and logout. Any dialog, console error or page error fails
// the run.
//
// Usage: node console_ui.mjs <endpoint> <user> <password> <bucket> <hostile key> <screenshot dir>
import { expect, fillLogin, launch, watchedPage } from "./console_page.mjs";

const [endpoint, user, password, bucket, hostile, shots] = process.argv.slice(2);
const browser = await launch();
try {
  const { page, problems } = await watchedPage(browser);

  const shell = await page.goto(`${endpoint}/vorerero/`);
  expect(shell.status() === 200, `shell answered ${shell.status()}`);
  const policy = shell.headers()["content-security-policy"] ?? "";
  expect(policy.includes("script-src 'self'") && !policy.includes("unsafe-inline"), `policy: ${policy}`);

  const login = (pass) => fillLogin(page, user, pass);
  await page.waitForSelector('input[name="username"]');
  await login(`${password}-wrong`);
  const refusal = await page.locator(".login .error").textContent({ timeout: 15000 });
  expect(refusal.trim().length > 0, "a wrong password shows no error");
  expect((await page.evaluate(() => localStorage.getItem("token"))) === null, "a token after a refused login");
  await page.screenshot({ path: `${shots}/login-refused.png` });

  await login(password);
  const link = page.locator("table.buckets a", { hasText: bucket });
  await link.first().waitFor({ timeout: 15000 });
  expect((await page.evaluate(() => localStorage.getItem("token"))) !== null, "no token after login");
  // A new bucket's versioning is "Disabled": no flag.
  const flags = await page.locator("table.buckets tr").filter({ hasText: bucket }).locator("td.flags").textContent();
  expect(flags === "", `flags of a plain bucket: ${flags}`);
  await page.screenshot({ path: `${shots}/buckets.png` });

  // A malformed escape in the fragment names no view; the application keeps
  // running (a page error would fail the run below).
  await page.evaluate(() => {
    location.hash = "#/browse/%E0%A4%A";
  });
  await link.first().waitFor({ timeout: 15000 });
  expect(problems.length === 0, problems.join("\n"));

  // A failed listing is reported, not shown as an empty list.
  const rpcs = "**/vorerero/webrpc";
  await page.route(rpcs, async (route) => {
    const req = JSON.parse(route.request().postData() ?? "{}");
    if (req.method !== "Web.ListBuckets") return route.continue();
    await route.fulfill({
      status: 200,
      contentType: "application/json",
      body: JSON.stringify({ jsonrpc: "2.0", id: req.id, error: { code: -32000, message: "listing refused" } }),
    });
  });
  const reload = page.getByRole("button", { name: "Reload" });
  await reload.click();
  const failure = await page.locator("section p.error").textContent({ timeout: 15000 });
  expect(failure === "listing refused", `a failed listing shows: ${failure}`);
  expect((await page.getByText("No buckets.").count()) === 0, "a failed listing shown as no buckets");
  await page.unroute(rpcs);
  await reload.click();
  await link.first().waitFor({ timeout: 15000 });
  expect((await page.locator("section p.error").count()) === 0, "the failure stays after a good listing");

  await link.first().click();
  const cell = page.locator("table.objects td.name", { hasText: hostile });
  await cell.first().waitFor({ timeout: 15000 });
  expect((await cell.first().textContent()) === hostile, "the object name is not shown as it is");
  expect((await page.locator("main img").count()) === 0, "the object name became markup");
  await page.screenshot({ path: `${shots}/objects.png` });

  // A slow listing of a folder left behind must not fill the one on screen:
  // the bucket's top listing is held until the user is in docs/.
  let release;
  const held = new Promise((r) => (release = r));
  const isTop = (body) => {
    const req = JSON.parse(body ?? "{}");
    return req.method === "Web.ListObjects" && req.params?.prefix === "";
  };
  await page.route(rpcs, async (route) => {
    if (isTop(route.request().postData())) await held;
    await route.continue();
  });
  const readme = page.locator("table.objects td.name", { hasText: "readme" });
  const go = (hash) => page.evaluate((h) => (location.hash = h), hash);
  const docs = `#/browse/${encodeURIComponent(bucket)}/docs%2F`;
  await go(docs);
  await readme.first().waitFor({ timeout: 15000 });
  await go(`#/browse/${encodeURIComponent(bucket)}/`);
  await page.getByText("Loading…").waitFor({ timeout: 15000 });
  await go(docs);
  await readme.first().waitFor({ timeout: 15000 });
  const late = page.waitForResponse((r) => r.url().endsWith("/webrpc") && isTop(r.request().postData()));
  release();
  await (await late).finished();
  // The reply's handler runs once the page has read it; give it the turn.
  await page.evaluate(() => new Promise((r) => setTimeout(r, 200)));
  expect((await readme.count()) === 1, "docs/ lost its listing");
  expect((await cell.count()) === 0, "docs/ shows the bucket's top listing");
  await page.unroute(rpcs);

  await page.click("button.logout");
  await page.waitForSelector('input[name="username"]', { timeout: 15000 });
  expect((await page.evaluate(() => localStorage.getItem("token"))) === null, "a token after logout");
  // The hostile name's handler would have run by now if it were markup.
  expect(problems.length === 0, problems.join("\n"));
  console.log(JSON.stringify({ refusal: refusal.trim(), shots }));
} finally {
  await browser.close();
}
