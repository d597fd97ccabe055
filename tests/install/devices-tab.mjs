// Opens the Devices tab of the page that an installed `tr serve` serves, in Chromium through
// playwright-core, and checks that it lists this device with nothing failing on the page.
// scripts/package-check runs it beside a copy of the page tests' browser support.
//   node devices-tab.mjs http://127.0.0.1:PORT/
import {launch, shotPath, watchedPage} from "./browser.mjs";

const [url] = process.argv.slice(2);
const browser = await launch();
try {
  const {page, problems} = await watchedPage(browser, {viewport: {width: 390, height: 844}});
  await page.goto(url);
  await page.getByRole("tab", {name: /^Devices/}).click();
  await page.getByRole("list", {name: "Devices"}).getByText("this device").waitFor({timeout: 30000});
  await page.screenshot({path: shotPath("package-devices.png")});
  if (problems.length) throw new Error(`the page reported problems:\n${problems.join("\n")}`);
  console.log("the Devices tab lists this device");
} finally {
  await browser.close();
}
