// Debian's Chromium under playwright-core (no browser download), and the
// watch that fails a console run on any dialog, console error or page error.
import { chromium } from "playwright-core";

export function launch() {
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

export const expect = (ok, what) => {
  if (!ok) throw new Error(what);
};
