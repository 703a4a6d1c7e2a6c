// The reference for the page benchmarks: Playwright on a page in the system's chromium.
// Usage: node playwright_reference.cjs CHROMIUM URL. Prints "ready" once the page has loaded;
// then answers each line of standard input with the milliseconds its command took:
//   snap        the aria snapshot of the page;
//   look        the aria snapshot, then a JPEG screenshot of the viewport at quality 60 (what a
//               page look gives: the page's roles and names, and a picture of what shows);
//   press NAME  a click() on the button named NAME, then the aria snapshot.
// "quit", any other line, or the end of input closes the browser.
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
  await body.ariaSnapshot();
  console.log('ready');
  const lines = readline.createInterface({ input: process.stdin });
  for await (const line of lines) {
    const [command, ...rest] = line.split(' ');
    if (command !== 'snap' && command !== 'look' && command !== 'press') break;
    const button = command === 'press' ? page.getByRole('button', { name: rest.join(' ') }) : null;
    const start = performance.now();
    if (button) await button.click();
    const snapshot = await body.ariaSnapshot();
    const image = command === 'look' ? await page.screenshot({ type: 'jpeg', quality: 60 }) : null;
    const took = performance.now() - start;
    console.log(`${took} ${snapshot.length}${image ? ` ${image.length}` : ''}`);
  }
  await browser.close();
}

main().catch((e) => {
  console.log(`failed: ${e.message.split('\n')[0]}`);
  process.exit(1);
});
