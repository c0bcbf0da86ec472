// The Settings tab's Team block: the display name and the team password.
import { supabase } from '../shared/supabase.js';
import { getTeamSession, setTeamSession } from '../shared/team-auth.js';
import { setStatus } from './status.js';
import { teamSaveProblem } from './people-rules.js';

const $ = (id) => document.getElementById(id);

export async function saveTeam() {
  const session = getTeamSession();
  if (!session?.teamId) return;
  const status = $('teamStatus');
  const name = $('teamDisplayNameInput').value.trim();
  const typed = $('teamPasswordInput').value;
  const problem = teamSaveProblem(name, typed);
  if (problem) return setStatus(status, problem, 'error');
  const password = typed.trim() === '' ? null : typed;
  setStatus(status, 'Saving...');
  try {
    // The teams table is outside the team scope: the row is named by the session's id.
    const { data, error } = await supabase
      .from('map_teams')
      .update({ name, updated_at: new Date().toISOString() })
      .eq('id', session.teamId)
      .select('id');
    if (error || !data?.length) throw error ?? new Error('no team row');
    if (password !== null) {
      const reply = await supabase.rpc('map_set_team_password', { p_team_id: session.teamId, p_password: password });
      if (reply.error) throw reply.error;
    }
  } catch {
    return setStatus(status, 'Team save failed.', 'error');
  }
  setTeamSession({ ...session, teamName: name });
  for (const id of ['gateTeamName', 'headerTeamName']) {
    const label = $(id);
    if (label) label.textContent = name;
  }
  $('teamPasswordInput').value = '';
  setStatus(status, password !== null ? 'Team saved. New password is active on the next login.' : 'Team saved.', 'success');
}

export function wireTeamBlock() {
  $('teamPasswordInput').placeholder = 'Leave blank to keep current';
  $('saveTeamBtn').addEventListener('click', () => void saveTeam());
}
