"""Local backtest half of kestrix: prepared-data store, engine and charts."""
