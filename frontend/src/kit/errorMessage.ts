// The text an error value carries: an error object's message, a non-empty
// string itself, or an object's `message` field; null when it has none.
export function errorMessage(error: unknown): string | null {
  if (error instanceof Error) return error.message || null;
  if (typeof error === "string") return error || null;
  if (error !== null && typeof error === "object" && "message" in error) {
    const { message } = error as { message: unknown };
    if (typeof message === "string" && message) return message;
  }
  return null;
}
