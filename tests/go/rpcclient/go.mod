module rpcclient

go 1.19
