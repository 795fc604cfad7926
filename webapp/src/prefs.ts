// The signed-in user's locale and time zone, as Mattermost keeps them in its store.

type Profile = { locale?: unknown; timezone?: Record<string, unknown> };
type State = { entities?: { users?: { currentUserId?: unknown; profiles?: Record<string, Profile> } } };

export function timePrefs(state: unknown): { locale?: string; timeZone?: string } {
  const users = (state as State | undefined)?.entities?.users;
  const me = typeof users?.currentUserId === "string" ? users.profiles?.[users.currentUserId] : undefined;
  if (!me) return {};
  const tz = me.timezone ?? {};
  // Mattermost keeps the flag as the text "true" or "false".
  const automatic = tz.useAutomaticTimezone === true || tz.useAutomaticTimezone === "true";
  const zone = automatic ? tz.automaticTimezone : tz.manualTimezone;
  return {
    locale: typeof me.locale === "string" && me.locale !== "" ? me.locale : undefined,
    timeZone: typeof zone === "string" && zone !== "" ? zone : undefined,
  };
}
