"""Starts a real Mattermost server with its web app, installs the bundle, and runs the browser
test (webapp.test.mjs) against it. Skipped, with one line saying why, when there is no server
package, when the package has no web app, or when the bundle has no web app part.

    run_webapp.py NODE_WORK_DIR ARTIFACTS_DIR      (PULSEBOARD_BUNDLE names the bundle)
"""

import os
import secrets
import subprocess
import sys
import tarfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "server"))
import mmserver  # noqa: E402

PLUGIN_ID = "com.ferncove.pulseboard"


def skip(why):
    print(f"mattermost.webapp: skipped: {why}")
    sys.exit(mmserver.SKIP)


def install_driver(work):
    """playwright-core as the lock file pins it, in the build tree, once per lock file."""
    script = os.path.join(HERE, "..", "..", "..", "scripts", "npm-install.sh")
    subprocess.run(["sh", script, HERE, work], check=True)


def main():
    work, artifacts = sys.argv[1], sys.argv[2]
    bundle = os.environ.get("PULSEBOARD_BUNDLE")
    if not bundle:
        sys.exit("mattermost.webapp: PULSEBOARD_BUNDLE is not set")
    archive, why = mmserver.find_package()
    if not archive:
        skip(why)
    if not mmserver.archive_has_webapp(archive):
        skip(f"the server package {archive} has no web app (client/)")
    with tarfile.open(bundle) as tar:
        if not any(n.endswith("/webapp/dist/main.js") for n in tar.getnames()):
            skip(f"the bundle {os.path.basename(bundle)} has no web app part (webapp/dist/main.js)")
    install_driver(work)

    server = mmserver.Server(archive, console_level="INFO")
    try:
        server.start()
        team, channel = server.make_team_and_channel()
        password = "Web-Passw0rd!"
        person = server.make_user("carol", password)
        server.join(person, team, channel)
        server.enable_plugin(server.install_plugin(bundle))
        secret = "web-" + secrets.token_hex(16)
        server.set_plugin_settings(PLUGIN_ID, {"sharedsecret": secret})
        env = dict(os.environ, PB_MM_URL=server.url, PB_MM_TEAM=team["name"], PB_MM_CHANNEL=channel["name"],
                   PB_MM_CHANNEL_ID=channel["id"], PB_MM_LOGIN="carol", PB_MM_PASSWORD=password,
                   PB_MM_ADMIN_TOKEN=server.admin.token, PB_MM_ADMIN_LOGIN=mmserver.ADMIN[0],
                   PB_MM_ADMIN_PASSWORD=mmserver.ADMIN[1], PB_SECRET=secret, PB_ARTIFACTS=artifacts,
                   PB_NODE_DIR=work)
        rc = subprocess.run(["node", "--test", "--test-reporter=spec", os.path.join(HERE, "webapp.test.mjs")],
                            env=env).returncode
        if rc != 0:
            print("--- server log (last lines) ---\n" + server.tail(60))
    finally:
        left = server.close()
    if left:
        print(f"mattermost.webapp: processes left behind after the stops (killed): {left}")
        rc = rc or 1
    sys.exit(rc)


if __name__ == "__main__":
    main()
