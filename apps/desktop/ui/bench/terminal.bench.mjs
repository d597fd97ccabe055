// Terminal throughput in the real page: a shell session prints a large file
// (printable lines with colour escapes) as fast as it can; prints how long the
// host and the page take to reach its end, the page's frame rate while the
// output streams, its long tasks, and how often the view had to take a new
// snapshot. Run: bench/run bench/terminal.bench.mjs [megabytes] with TR_BIN_DIR set.
import {createWriteStream} from "node:fs";
import {join} from "node:path";
import {once} from "node:events";
import {eventually, startDesktop, testFolder} from "../tests/browser/support/desktop.mjs";
import {launch, watchedPage} from "../tests/browser/support/browser.mjs";

const megabytes = Number(process.argv[2] ?? 50);
const kBytes = Math.round(megabytes * 1024 * 1024);
const kMarker = "END-OF-STREAM-42";

// Lines of about 100 bytes: a coloured counter, plain text, now and then a bold word.
async function writeData(path) {
  const out = createWriteStream(path);
  let written = 0;
  let n = 0;
  while (written < kBytes) {
    let chunk = "";
    for (let i = 0; i < 1000; i++, n++) {
      const colour = 31 + (n % 7);
      const word = n % 5 === 0 ? "\x1b[1mbold\x1b[22m" : "plain";
      chunk += `\x1b[${colour}m${String(n).padStart(8, "0")}\x1b[0m ${word} the quick brown fox jumps over the lazy dog 0123456789 abcdefghij\n`;
    }
    written += Buffer.byteLength(chunk);
    if (!out.write(chunk)) await once(out, "drain");
  }
  out.end();
  await once(out, "finish");
  return written;
}

const folder = testFolder("tr-bench-term-");
let desktop, browser;
try {
  const data = join(folder.dir, "stream.txt");
  const size = await writeData(data);
  desktop = await startDesktop(folder);
  browser = await launch();
  const {page, problems} = await watchedPage(browser);
  let snapshots = 0;
  page.on("request", (r) => {
    if (r.url().includes("/invoke/session") && (r.postData() ?? "").includes('"pty_snapshot"')) snapshots++;
  });
  await page.goto(desktop.pageUrl);
  await page.getByRole("button", {name: "More ways to start a session"}).click();
  await page.getByRole("menuitem", {name: /New shell/}).click();
  const rows = page.locator(".session-view:not([hidden]) .xterm-rows");
  await eventually(() => rows.evaluate((e) => e.textContent).catch(() => ""), (t) => /[$#]\s*$/.test(t), {
    ms: 30000,
    what: "the shell's prompt",
  });
  await eventually(
    () => page.evaluate(() => !!document.activeElement?.closest(".session-view:not([hidden]) .xterm")),
    (f) => f,
    {what: "the terminal focused"},
  );
  const [s] = (await desktop.session("list")).sessions;
  const snapshotsBefore = snapshots;

  // Frames and long tasks on the page from now on.
  await page.evaluate(() => {
    const b = {frames: 0, longTasks: [], running: true};
    window.__bench = b;
    const tick = () => {
      b.frames++;
      if (b.running) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) b.longTasks.push(e.duration);
    }).observe({type: "longtask"});
  });

  // The marker is computed by the shell, so only its output (not the typed line) holds it.
  const command = `cat ${data}; echo END-OF-STREAM-$((40+2))`;
  await page.keyboard.type(command);
  const started = Date.now();
  const framesAtStart = await page.evaluate(() => window.__bench.frames);
  await page.keyboard.press("Enter");

  const hostDone = eventually(
    () => desktop.session("pty_screen", {id: s.id}),
    (r) => r.text.includes(kMarker),
    {ms: 900000, every: 50, what: "the end of the stream in the host"},
  ).then(() => Date.now() - started);
  await page.waitForFunction(
    (marker) => document.querySelector(".session-view:not([hidden]) .xterm-rows")?.textContent.includes(marker),
    kMarker,
    {timeout: 900000, polling: 100},
  );
  const drained = Date.now() - started;
  const hostMs = await hostDone;
  const stats = await page.evaluate(() => {
    const b = window.__bench;
    b.running = false;
    return {frames: b.frames, longTasks: b.longTasks};
  });
  const frames = stats.frames - framesAtStart;
  const long = stats.longTasks;
  const longTotal = long.reduce((a, b) => a + b, 0);
  const mb = size / (1024 * 1024);
  const fmt = (n, d = 1) => n.toFixed(d);
  console.log(`stream: ${fmt(mb)} MB through a shell session (${s.id})`);
  console.log(`host reached the end after ${fmt(hostMs / 1000, 2)} s (${fmt(mb / (hostMs / 1000))} MB/s)`);
  console.log(`page drained after ${fmt(drained / 1000, 2)} s (${fmt(mb / (drained / 1000))} MB/s)`);
  console.log(`page frames while streaming: ${frames} in ${fmt(drained / 1000, 2)} s = ${fmt(frames / (drained / 1000))} fps`);
  console.log(
    `page long tasks: ${long.length}, ${fmt(longTotal)} ms in all (${fmt((100 * longTotal) / drained)}% of the time), longest ${fmt(Math.max(0, ...long))} ms`,
  );
  console.log(`snapshots taken while streaming: ${snapshots - snapshotsBefore}`);
  if (problems.length) console.log("page problems:", problems);
} finally {
  await browser?.close();
  await desktop?.stop();
  folder.remove();
}
