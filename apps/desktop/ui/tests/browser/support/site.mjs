// A site on this computer for the shared browser to open: `pages` by path, and for any
// other path a page titled "Done" that names it.
import {createServer} from "node:http";

export async function serveSite(pages) {
  const server = createServer((req, res) => {
    const path = req.url.split("?")[0];
    res.writeHead(200, {"content-type": "text/html"});
    res.end(pages[path] ?? `<!doctype html><title>Done</title><p>${path}</p>`);
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return {url: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r))};
}
