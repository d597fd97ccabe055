import {StrictMode} from "react";
import {createRoot} from "react-dom/client";
import {insideShell} from "./host/core";
import {chooseRoot} from "./host/root";
import {carryOverAll} from "./host/storage";
import {Root} from "./shell/Root";
import "./styles.css";

carryOverAll();
const view = chooseRoot(location.hash, insideShell(), navigator.userAgent);
createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Root view={view} />
  </StrictMode>,
);
