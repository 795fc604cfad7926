// The transport's floor: a plugin on the same SDK as the bundle that answers every request at
// once, so a load run through the server shows what the plugin transport alone costs.
package main

import (
	"net/http"

	"github.com/mattermost/mattermost/server/public/plugin"
)

type floor struct{ plugin.MattermostPlugin }

func (floor) ServeHTTP(_ *plugin.Context, w http.ResponseWriter, r *http.Request) {
	if r.URL.Path == "/refuse" {
		// As the plugin refuses a request without the secret, for a like-for-like floor.
		http.Error(w, `{"error": "unauthorized"}`, http.StatusUnauthorized)
		return
	}
	w.Header().Set("Content-Type", "application/json")
	w.Write([]byte("{\"status\":\"ok\"}\n"))
}

func main() { plugin.ClientMain(&floor{}) }
