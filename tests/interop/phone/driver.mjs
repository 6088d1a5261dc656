// Drives the browser phone for the interop tests. Headless Chromium runs
// JsSIP (bundled from node_modules at start) in phone.html.
//
// Protocol, one JSON object per line:
//   stdin:  {"id": 1, "cmd": "register", "args": ["ws://...", "2002", "pw", "127.0.0.1"]}
//   stdout: {"id": 1, "result": ...} or {"id": 1, "error": "..."} for a command,
//           {"event": "..."} for what happens in the phone, {"event": "up"} once the page is ready.
// Diagnostics go to stderr.
import { createInterface } from 'node:readline';
import { fileURLToPath, pathToFileURL } from 'node:url';
import path from 'node:path';
import * as esbuild from 'esbuild';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const modules = path.join(here, '..', 'node_modules');

function emit(object) {
  process.stdout.write(JSON.stringify(object) + '\n');
}

const commands = new Set(['register', 'call', 'answer', 'hangUp', 'hold', 'unhold', 'dtmf', 'stats', 'reset']);

async function main() {
  const bundle = await esbuild.build({
    entryPoints: [path.join(modules, 'jssip', 'lib', 'JsSIP.js')],
    bundle: true,
    format: 'iife',
    globalName: 'JsSIP',
    platform: 'browser',
    write: false,
    logLevel: 'silent',
  });

  const browser = await chromium.launch({
    executablePath: process.env.KAVIRA_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox', // the tests run as root
      '--use-fake-device-for-media-stream',
      '--use-fake-ui-for-media-stream',
      '--autoplay-policy=no-user-gesture-required',
      // Real host addresses in the candidates: the other side cannot resolve mDNS names.
      '--disable-features=WebRtcHideLocalIpsWithMdns',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
    ],
  });
  const page = await browser.newPage();
  page.on('console', m => process.stderr.write(`[page ${m.type()}] ${m.text()}\n`));
  page.on('pageerror', e => process.stderr.write(`[page error] ${e.message}\n`));
  await page.exposeFunction('kaviraReport', text => emit(JSON.parse(text)));
  await page.goto(pathToFileURL(path.join(here, 'phone.html')).href);
  await page.addScriptTag({ content: bundle.outputFiles[0].text });
  emit({ event: 'up' });

  let closing = false;
  const shutdown = async () => {
    if (closing) return;
    closing = true;
    await browser.close().catch(() => {});
    process.exit(0);
  };
  process.on('SIGTERM', shutdown);

  const lines = createInterface({ input: process.stdin });
  lines.on('line', async line => {
    if (!line.trim()) return;
    let request;
    try {
      request = JSON.parse(line);
    } catch (e) {
      emit({ error: `not JSON: ${line}` });
      return;
    }
    const { id, cmd, args = [] } = request;
    if (!commands.has(cmd)) {
      emit({ id, error: `unknown command ${cmd}` });
      return;
    }
    try {
      const result = await page.evaluate(([c, a]) => window.phone[c](...a), [cmd, args]);
      emit({ id, result: result === undefined ? null : result });
    } catch (e) {
      emit({ id, error: String(e && e.message ? e.message : e) });
    }
  });
  lines.on('close', shutdown);
}

main().catch(e => {
  process.stderr.write(`driver failed: ${e && e.stack ? e.stack : e}\n`);
  process.exit(1);
});
