import { useEffect, useState } from "react";
import { invoke } from "./bridge";

// Stands in for the screens until they exist: the mark, the name and the program's version.
export function AppRoot() {
  const [version, setVersion] = useState("");
  useEffect(() => {
    invoke<string>("plugin:app|version")
      .then(setVersion)
      .catch((error: unknown) => console.error("[app] version:", error));
  }, []);
  return (
    <main
      data-testid="app-placeholder"
      style={{
        height: "100%",
        display: "flex",
        flexDirection: "column",
        alignItems: "center",
        justifyContent: "center",
        gap: 16,
        color: "#e8e8e6",
        fontFamily: "Satoshi, sans-serif",
      }}
    >
      <div
        aria-hidden
        style={{
          width: 96,
          height: 92,
          backgroundColor: "#e8e8e6",
          mask: "url(/favicon.svg) center / contain no-repeat",
          WebkitMask: "url(/favicon.svg) center / contain no-repeat",
        }}
      />
      <h1 style={{ margin: 0, fontWeight: 700, fontSize: 28 }}>Brisel</h1>
      <span style={{ fontFamily: "'Ioskeley Mono', monospace", fontSize: 13, opacity: 0.7 }}>
        {version ? `v${version}` : "\u00a0"}
      </span>
    </main>
  );
}
