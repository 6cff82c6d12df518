// What the console's browser tests share: Debian's Chromium launched by
// playwright-core (no browser download), a page whose dialogs, console
// errors and page errors are collected as problems, and the login form.
import { chromium } from "playwright-core";

export const expect = (ok, what) => {
  if (!ok) throw new Error(what);
};

export async function launch() {
  return chromium.launch({
    executablePath: process.env.VORERERO_TEST_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: [
      ...(process.getuid?.() === 0 ? ["--no-sandbox"] : []),
      "--disable-background-networking",
      "--disable-component-update",
    ],
  });
}

// Records into problems what page shows that a user should never see.
export function watch(page, problems, who = "") {
  const tag = who ? `${who}: ` : "";
  page.on("dialog", async (d) => {
    problems.push(`${tag}dialog: ${d.type()} ${d.message()}`);
    await d.dismiss();
  });
  page.on("console", (m) => {
    if (m.type() === "error") problems.push(`${tag}console error: ${m.text()}`);
  });
  page.on("pageerror", (e) => problems.push(`${tag}page error: ${e.message}`));
}

// A new page of browser (or of a context) and the list its problems go to.
export async function watchedPage(opener) {
  const problems = [];
  const page = await opener.newPage();
  watch(page, problems);
  return { page, problems };
}

export async function fillLogin(page, user, password) {
  await page.fill('input[name="username"]', user);
  await page.fill('input[name="password"]', password);
  await page.click('button[type="submit"]');
}

// A call of the console's JSON-RPC service with a console token, for the
// tests' own set-up and checks beside the browser.
export async function rpcCall(endpoint, token, method, params = {}) {
  const res = await fetch(`${endpoint}/vorerero/webrpc`, {
    method: "POST",
    headers: { "Content-Type": "application/json", Authorization: `Bearer ${token}` },
    body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: `Web.${method}`, params }),
  });
  const body = await res.json();
  if (body.error) throw new Error(`${method}: ${body.error.message}`);
  return body.result;
}
