// The agent's texts for a missing, expired or refused sign-in, as they arrive inside a failed command.
const signInPatterns: readonly RegExp[] = [
  /quorix (agent )?login/i,
  /not logged in/i,
  /session expired/i,
  /sign in again/i,
  /client secret/i,
  /refresh token (was )?(rejected|revoked)/i,
  /\b401\b|unauthorized/i,
];

// True when the error says that only a fresh sign-in will help.
export function isAuthError(error: unknown): boolean {
  const text = error instanceof Error ? error.message : error == null ? "" : String(error);
  return signInPatterns.some((pattern) => pattern.test(text));
}
