//go:build ignore

/* The C program that hosts the probe's Go side (main_c.go), built static like the plugin. */
int probe_main(void);

int main(void) { return probe_main(); }
