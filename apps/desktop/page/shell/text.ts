// The agent colours its terminal report (ESC "[" parameters "m"); the page shows the text without.
const colourSequence = /\u001b\[[0-?]*[ -/]*m/g;

export function withoutColours(text: string): string {
  return text.replace(colourSequence, "");
}

// What a failure says: an error object's message, a backend's own text, or the value as text.
export function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}
