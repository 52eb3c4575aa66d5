"""Infrastructure of the tarn research tool: the research doctrine (tarninfra.doctrine) and
the installer's embedded assets (tarninfra._assets), both compiled extension modules."""
