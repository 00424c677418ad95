// Tells the tray that an update is known, as the real page does after a check.
window.__BRISEL__.invoke("set_update_available", { version: "1.2.3" });

// Stands on another screen's address, as a router would, and reports every step through the
// page's history to the URL opener.
history.replaceState(null, "", "/settings");
window.addEventListener("popstate", () => {
  window.open("https://probe.example/route?" + location.pathname, "_blank");
});
