// Shows the workspace and that the server runs. The token comes in the address's fragment.
const token = new URLSearchParams(location.hash.slice(1)).get('token') ?? '';
const status = document.getElementById('status');

async function load() {
  try {
    const res = await fetch('/api/project', { headers: { Authorization: `Bearer ${token}` } });
    if (!res.ok) throw new Error(res.status === 401 ? 'this page was opened without its token' : `status ${res.status}`);
    const project = await res.json();
    document.getElementById('workspace').textContent = project.workspace;
    document.getElementById('exports').textContent = project.exports.length ? project.exports.join(', ') : 'none yet';
    status.textContent = 'The Tavlo server is running.';
    status.className = 'ok';
  } catch (error) {
    status.textContent = `The server did not answer: ${error.message}`;
    status.className = 'fail';
  }
}

load();
