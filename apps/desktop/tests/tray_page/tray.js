// Tells the tray that an update is known, as the real page does after a check.
window.__BRISEL__.invoke("set_update_available", { version: "1.2.3" });
