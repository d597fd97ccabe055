import {StrictMode} from "react";
import {createRoot} from "react-dom/client";
import {insideShell} from "./host/core";
import {chooseRoot} from "./host/root";
import {carryOverAll} from "./host/storage";
import {kindOf, recordUsage, startUsage} from "./host/usage";
import {Root} from "./shell/Root";
import "./styles.css";

carryOverAll();
const view = chooseRoot(location.hash, insideShell(), navigator.userAgent);
// Only the phone reports usage from the page; the desktop counts through its host.
if (view === "phone") {
  startUsage(kindOf(navigator.userAgent));
  recordUsage("pwa_opened", {display: "installed"});
}
createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Root view={view} />
  </StrictMode>,
);
