#!/usr/bin/env node
// The Tavlo studio server. `tavlo-mcp.mjs studio` serves the Studio on 127.0.0.1 for the desktop
// shell: Node.js standard library only, nothing to install.
//
// Contract with the shell:
//   TAVLO_TOKEN_STDIN=1   the first line of standard input is the token (else TAVLO_TOKEN)
//   TAVLO_PORT            the port to listen on; another free one when it is taken
//   TAVLO_WORKSPACE       the workspace folder (default: the working folder)
//   TAVLO_PARENT_PID      the shell; when it is gone the whole process group is ended
// Output: log lines begin with "[tavlo] "; one ready line
//   "Studio at http://127.0.0.1:PORT/ · preview http://127.0.0.1:PORT/preview.html".
// The token is never written anywhere.

import { startStudio } from '../lib/studio.mjs';

const USAGE = 'usage: tavlo-mcp.mjs studio';

const command = process.argv[2];
if (command !== 'studio') {
  process.stderr.write(`${USAGE}\n`);
  process.exit(2);
}
startStudio().catch((error) => {
  process.stderr.write(`[tavlo] ${error.message}\n`);
  process.exit(1);
});
