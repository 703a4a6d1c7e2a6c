// The reference for bench_page_act: Playwright's click() on a page's button followed by the
// aria snapshot of the page, in the system's chromium. Usage: node page_act_playwright.cjs
// CHROMIUM URL. Prints "ready" once the page has loaded; then, for each line "press" on standard
// input, clicks the button named Go, takes one snapshot and prints the milliseconds both took;
// "quit" (or the end of input) closes the browser.
const readline = require('readline');

async function main() {
  let chromium;
  try {
    ({ chromium } = require('playwright-core'));
  } catch (e) {
    console.log('unavailable: playwright-core is not installed (scripts/bench installs it)');
    return;
  }
  const [executablePath, url] = process.argv.slice(2);
  const browser = await chromium.launch({ executablePath, headless: true, args: ['--disable-gpu'] });
  const page = await browser.newPage({ viewport: { width: 1280, height: 713 } });
  await page.goto(url);
  const body = page.locator('body');
  const go = page.getByRole('button', { name: 'Go' });
  await body.ariaSnapshot();
  console.log('ready');
  const lines = readline.createInterface({ input: process.stdin });
  for await (const line of lines) {
    if (line !== 'press') break;
    const start = performance.now();
    await go.click();
    const snapshot = await body.ariaSnapshot();
    const took = performance.now() - start;
    console.log(`${took} ${snapshot.length}`);
  }
  await browser.close();
}

main().catch((e) => {
  console.log(`failed: ${e.message.split('\n')[0]}`);
  process.exit(1);
});
