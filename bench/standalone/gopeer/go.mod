module pulseboard/bench/standalone/gopeer

go 1.26.10
