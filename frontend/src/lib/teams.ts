import type { TeamMetadata, TeamMetadataList } from '$gen/stintra/timing/v1/timing_pb';

// Team names and colours for the tables. A team is recognised by one of its keywords in the
// driver's name or car; an organisation's override replaces the global entry with the same id.
// The copy of each scope's list is kept and asked for again with its version, so an unchanged
// list costs one small answer.

export type TeamMatcher = (...texts: string[]) => TeamMetadata | undefined;

/** The teams in force: the global list with each overridden entry replaced. */
export function effectiveTeams(list: Pick<TeamMetadataList, 'global' | 'overrides'>): TeamMetadata[] {
  const byId = new Map(list.global.map((t) => [t.id, t]));
  for (const o of list.overrides) byId.set(o.id, o);
  return [...byId.values()];
}

/** Finds the team named by a keyword in any of the texts; of several, the highest priority. */
export function teamMatcher(teams: TeamMetadata[]): TeamMatcher {
  const ranked = teams
    .map((team) => ({ team, keywords: team.keywords.map((k) => k.trim().toLowerCase()).filter((k) => k !== '') }))
    .filter((t) => t.keywords.length > 0)
    .sort((a, b) => b.team.priority - a.team.priority);
  const memo = new Map<string, TeamMetadata | undefined>();
  return (...texts) => {
    const text = texts.join('\n').toLowerCase();
    if (memo.has(text)) return memo.get(text);
    const found = ranked.find((t) => t.keywords.some((k) => text.includes(k)))?.team;
    memo.set(text, found);
    return found;
  };
}

export const noTeams: TeamMatcher = () => undefined;

/** Keeps each scope's team list; a reload passes the held version and keeps the copy when unchanged. */
export class TeamDirectory<S> {
  private readonly held = new Map<string, { version: string; match: TeamMatcher }>();

  constructor(private readonly list: (scope: S, ifVersion: string) => Promise<TeamMetadataList>) {}

  async matcher(scopeKey: string, scope: S): Promise<TeamMatcher> {
    const mine = this.held.get(scopeKey);
    const res = await this.list(scope, mine?.version ?? '');
    if (res.unchanged && mine) return mine.match;
    const match = teamMatcher(effectiveTeams(res));
    this.held.set(scopeKey, { version: res.version, match });
    return match;
  }
}
