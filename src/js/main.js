// Start-up order of the page.
import { APP_VERSION } from "kelvane:config";

const status = document.getElementById("status");
if (status) status.textContent = `Kelvane Tracker ${APP_VERSION}`;
