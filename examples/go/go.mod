module example.com/velvane/compose

go 1.19
