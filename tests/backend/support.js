// Helpers of the backend's test files: two teams signed in on one backend, and the data
// of a request that must succeed.
import { signIn } from './harness.js';

// Creates the teams `${prefix}alpha` and `${prefix}bravo` (passwords alpha-pass and
// bravo-pass; display names `names`, else the login) and signs in to both. Answers
// { a, b }, each what signIn answers.
export async function twoTeams(backend, { prefix = '', names = [] } = {}) {
  const logins = [`${prefix}alpha`, `${prefix}bravo`];
  const passwords = ['alpha-pass', 'bravo-pass'];
  for (const i of [0, 1]) await backend.createTeam(logins[i], passwords[i], names[i]);
  const [a, b] = [await signIn(backend, logins[0], passwords[0]), await signIn(backend, logins[1], passwords[1])];
  return { a, b };
}

// The data of a supabase-js answer; its error thrown.
export async function ok(promise) {
  const { data, error } = await promise;
  if (error) throw new Error(error.message);
  return data;
}

// `team`'s published rows of route `n` as "nickname@sort_order", in order.
export const publishedOf = async (team, n) =>
  (await ok(team.client.from('map_published_waypoints').select('nickname, sort_order').eq('route_number', n).order('sort_order'))).map(
    (r) => `${r.nickname}@${r.sort_order}`,
  );
