"""The operator's command's parts: the stores, the flags, the terminal."""
