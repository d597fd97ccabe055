// Times a 50-command .side test run by `tr test --side` beside the same file run by
// selenium-side-runner, each run starting its own chromedriver and headless Chrome
// on a local site; prints the median and range of each.
//
//   node bench/webtest-side.mjs [build folder, default build/ci] [runs, default 3]
//
// selenium-side-runner is the one installed under third_party/npm/selenium-side-runner.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import { createServer } from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const build = path.resolve(process.argv[2] ?? path.join(root, 'build/ci'));
const runs = Number(process.argv[3] ?? 3);
const tr = path.join(build, 'bin/tr');
const sideRunner = path.join(root, 'third_party/npm/selenium-side-runner/node_modules/.bin/selenium-side-runner');
for (const f of [tr, sideRunner]) {
  if (!fs.existsSync(f)) {
    console.error(`webtest-side: ${f} not found (build tr; npm install selenium-side-runner@4.0.13 there)`);
    process.exit(1);
  }
}
const chromedriver = execFileSync('sh', ['-c', 'command -v chromedriver'], { encoding: 'utf8' }).trim();

const page = `<!doctype html><title>Bench</title>
<input id="who"><input id="agree" type="checkbox"><button id="go" onclick="out.textContent = 'Hi ' + who.value">Go</button>
<p id="out"></p><a id="next" href="/next">next</a>`;
const site = createServer((req, res) => {
  res.writeHead(200, { 'content-type': 'text/html' });
  res.end(req.url === '/next' ? '<!doctype html><title>Next</title><h1 id="h">Next page</h1>' : page);
});
await new Promise((r) => site.listen(0, '127.0.0.1', r));
const base = `http://127.0.0.1:${site.address().port}`;

// 50 commands: ten rounds of type, click, check, assert, and a visit of the second page at the end.
let n = 0;
const cmd = (command, target, value = '') => ({ id: `c${++n}`, comment: '', command, target, targets: [], value });
const commands = [cmd('open', '/')];
for (let i = 0; i < 9; i++) {
  commands.push(cmd('type', 'id=who', `user${i}`), cmd('click', 'id=go'), cmd('assertText', 'id=out', `Hi user${i}`),
    cmd('click', 'id=agree'), cmd('assertTitle', 'Bench'));
}
commands.push(cmd('click', 'id=next'), cmd('assertText', 'id=h', 'Next page'), cmd('assertTitle', 'Next'),
  cmd('open', '/'));
if (commands.length !== 50) throw new Error(`the test has ${commands.length} commands`);
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tr-bench-side-'));
const side = path.join(work, 'bench.side');
fs.writeFileSync(side, JSON.stringify({
  id: 'p', version: '2.0', name: 'Bench', url: base,
  tests: [{ id: 't', name: 'Fifty', commands }],
  suites: [{ id: 's', name: 'Default Suite', persistSession: false, parallel: false, timeout: 300, tests: ['t'] }],
  urls: [base], plugins: [],
}));

function exec(file, args, env) {
  return new Promise((resolve, reject) => {
    const child = spawn(file, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (out += d));
    child.once('exit', (code) => (code === 0 ? resolve(out) : reject(new Error(`${file} ended with ${code}:\n${out}`))));
  });
}

async function freePort() {
  const s = net.createServer();
  await new Promise((r) => s.listen(0, '127.0.0.1', r));
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}

async function ours(i) {
  const home = path.join(work, `home-${i}`);
  fs.mkdirSync(home);
  const started = performance.now();
  await exec(tr, ['test', '--side', side, '--no-visual', '--no-reflect'],
    { ...process.env, TALLOWREACH_HOME: home, TR_MEMORY_HOME: path.join(home, 'memory'), ANTHROPIC_API_KEY: '' });
  return (performance.now() - started) / 1000;
}

async function baseline() {
  const started = performance.now();
  const port = await freePort();
  const driver = spawn(chromedriver, [`--port=${port}`], { stdio: 'ignore' });
  try {
    for (;;) {
      try {
        if ((await fetch(`http://127.0.0.1:${port}/status`)).ok) break;
      } catch {}
      await new Promise((r) => setTimeout(r, 20));
    }
    // --forceExit: without it Jest waits 30 s on a handle the runner leaves open after the run.
    await exec(sideRunner, ['--server', `http://127.0.0.1:${port}`, '-j', '"--forceExit"', '-c',
      'browserName=chrome goog:chromeOptions.args=[--headless=new,--no-sandbox]', side], process.env);
  } finally {
    driver.kill('SIGTERM');
    await new Promise((r) => driver.once('exit', r));
  }
  return (performance.now() - started) / 1000;
}

const times = { 'tr test --side': [], 'selenium-side-runner': [] };
for (let i = 0; i < runs; i++) {
  times['tr test --side'].push(await ours(i));
  times['selenium-side-runner'].push(await baseline());
}
site.close();
fs.rmSync(work, { recursive: true, force: true });

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
console.log(`50-command .side test, ${runs} runs each, alternating; ${path.basename(build)} build`);
console.log('| runner | median (s) | range (s) |');
console.log('|---|---|---|');
for (const [name, xs] of Object.entries(times)) {
  console.log(`| ${name} | ${median(xs).toFixed(2)} | ${Math.min(...xs).toFixed(2)}–${Math.max(...xs).toFixed(2)} |`);
}
