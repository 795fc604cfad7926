// What the channel overview shows: the channel's running sessions, then the ones that ended most
// recently with failures first, and the counts the header button carries.

import { isRunning, startedAt, statusTone } from "./model.js";
import type { Session } from "./model.js";

// How many ended sessions the overview lists; older ones are in the channel.
export const ENDED_SHOWN = 10;

export type Overview = {
  running: Session[];
  ended: Session[];
  failed: number;
  summary: string;
};

// A session whose post tells its state but whose record is gone runs no more, whatever it says.
function running(s: Session): boolean {
  return isRunning(s) && !s.gone;
}

// When the session last changed: its latest event, else the post's last edit, else its start.
function endedAt(s: Session): number {
  return Math.max(s.heard_at || 0, s.update_at || 0, startedAt(s));
}

export function overview(sessions: Session[]): Overview {
  const live = sessions.filter(running).sort((a, b) => startedAt(b) - startedAt(a) || cmp(b.post_id, a.post_id));
  const recent = sessions
    .filter((s) => !running(s))
    .sort((a, b) => endedAt(b) - endedAt(a) || cmp(b.post_id, a.post_id))
    .slice(0, ENDED_SHOWN);
  // Stable: within each group the newest stays first.
  const failedFirst = recent.sort((a, b) => failing(b) - failing(a));
  const failed = failedFirst.filter((s) => statusTone(s.status) === "failure").length;
  return { running: live, ended: failedFirst, failed, summary: summary(live.length, failed, sessions.length) };
}

function failing(s: Session): number {
  return statusTone(s.status) === "failure" ? 1 : 0;
}

function cmp(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

// "3 running · 1 failed"; failures only when there are some.
export function summary(running: number, failed: number, total: number): string {
  if (total === 0) return "no sessions";
  return failed > 0 ? `${running} running \u00b7 ${failed} failed` : `${running} running`;
}
